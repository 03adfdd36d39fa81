// Predicate queries, selections, the merge of input records with images, and the index probe.
#include "data/journal_query/qorn_lib_file_dati_query.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/client_tools/qorn_lib_client_tools.h"
#include "data/journal_query/internal/query_state.h"
#include "data/journal_query/internal/replay_rules.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

using foundation::FieldValue;
using records::QornLibClient;
using namespace internal;

namespace {

// Number of predicates from which a record is walked once per predicate. It also changes the
// answer for repeated fields: with 127 predicates the first occurrence decides, with 128 the last.
constexpr i32 kOneWalkLimit = 128;

// A null set and a set without children count as the same thing: no condition.
bool HasPredicates(QornZunHttpPredicate* predicates) { return predicates && predicates->ChildCount() > 0; }

// Walks the fields once and settles each predicate at the first field with its number, then drops
// it from the pending list. With 130 = 1 followed by 130 = 9, "f130=1" passes and the 9 is not
// looked at for it. The first failure ends the test.
bool OneWalk(const u8* record, i32 length, QornZunHttpPredicate* set, i32 n) {
  std::vector<QornZunHttpPredicate*> pending;
  pending.reserve(static_cast<size_t>(n));
  for (i32 i = 0; i < n; ++i) {
    if (QornZunHttpPredicate* p = set->GetChild(i)) pending.push_back(p);
  }
  records::FieldIterator it(records::FieldsAfterHeader(record, length));
  records::FieldView f;
  while (!pending.empty() && it.Next(&f)) {
    // There is no increment in the loop head: the index moves on only when the predicate in this
    // slot doesn't concern the field.
    for (size_t i = 0; i < pending.size();) {
      const i32 number = pending[i]->FieldNumber();
      // The sign is checked before the cast, since a negative number would turn into a large field
      // id. A predicate without a positive number stays pending and is asked about an absent value
      // at the end.
      if (number <= 0 || static_cast<u32>(number) != f.id) {
        ++i;
        continue;
      }
      FieldValue value;
      value.DecodeWire(static_cast<char>(f.type), f.data, f.length);
      if (!pending[i]->MatchValue(&value, 1)) return false;
      // The last pending predicate takes this place and is tested against the same field.
      pending[i] = pending.back();
      // When the settled predicate is the last one, it was copied onto itself, and removing it
      // ends the inner loop.
      pending.pop_back();
    }
  }
  // Predicates still pending found no field. They are asked rather than failed, because the
  // operator decides: in the tests "=" fails on an absent field and "like" passes.
  for (QornZunHttpPredicate* p : pending) {
    FieldValue absent;
    if (!p->MatchValue(&absent, 0)) return false;
  }
  return true;
}

// Reads the record to its end for each predicate and overwrites the value at every hit, so the
// last occurrence decides: 130 = 1 followed by 130 = 9 passes "f130=9". A predicate without a
// positive number is passed over. The cost is predicates times fields.
bool WalkPerPredicate(const u8* record, i32 length, QornZunHttpPredicate* set, i32 n) {
  for (i32 i = 0; i < n; ++i) {
    QornZunHttpPredicate* p = set->GetChild(i);
    if (!p) continue;
    const i32 number = p->FieldNumber();
    if (number <= 0) continue;
    FieldValue value;
    bool found = false;
    records::FieldIterator it(records::FieldsAfterHeader(record, length));
    records::FieldView f;
    while (it.Next(&f)) {
      if (f.id == static_cast<u32>(number)) {
        value.DecodeWire(static_cast<char>(f.type), f.data, f.length);
        found = true;
      }
    }
    if (!p->MatchValue(&value, found ? 1 : 0)) return false;
  }
  return true;
}

// Embeds each '+' record of the replayed "ARAY" that passes; other fields are copied as they stand.
i32 CopyMatchingImages(const QornLibClient& replayed, QornLibClient* out, QornZunHttpPredicate* predicates,
                       bool lastDecides) {
  i32 count = 0;
  const u8* record = replayed.GetTxBuffer();
  const i32 length = replayed.GetTxLength();
  // Eight bytes are the header: a four-byte tag and the length word at offset 4. Anything shorter
  // holds no fields, and the output stays as the caller started it.
  if (!record || length < 8) return 0;
  records::FieldIterator it(records::FieldsAfterHeader(record, record + length));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.type == '+') {
      // The field views point into the buffer of the replayed record, so the output has to be
      // another object.
      if (QornLibFileDATIQuery::RecordBytesMatch(f.data, f.length, predicates, lastDecides)) {
        out->EmbedRecordBytes(f.data, f.length);
        ++count;
      }
    } else {
      out->CopyField(f.id, f.span.data(), records::RangeEnd(f.span));
    }
  }
  return count;
}

}  // namespace

// The test access to the object's state (data/testing/data_test_access.h).
struct internal::JournalQueryAccess {
  // Lends the pointer only; the query object keeps ownership of its state.
  static JournalQueryState* State(QornLibFileDATIQuery* query) { return query->qst_.get(); }
};

// The threshold is copied into each object's state, so a test can change it for one journal
// without touching others.
QornLibFileDATIQuery::QornLibFileDATIQuery() : qst_(std::make_unique<JournalQueryState>()) {
  qst_->streamingThreshold = kStreamingThreshold;
}

// Defaulted here, where the state's header is included, because the unique_ptr needs the complete
// type to delete it.
QornLibFileDATIQuery::~QornLibFileDATIQuery() = default;

// Picks the rule for repeated fields. Query passes false on both of its paths, so there the number
// of predicates decides; QueryByTextOrAlt and the selections of raw records pass true and get the
// last occurrence whatever the number. Changing the flag on only one path of Query would let the
// two answers differ.
i32 QornLibFileDATIQuery::RecordBytesMatch(const u8* record, i32 length, QornZunHttpPredicate* predicates,
                                           bool lastDecides) {
  if (!HasPredicates(predicates)) return 1;
  const i32 n = predicates->ChildCount();
  if (lastDecides || n >= kOneWalkLimit) return WalkPerPredicate(record, length, predicates, n) ? 1 : 0;
  return OneWalk(record, length, predicates, n) ? 1 : 0;
}

i32 QornLibFileDATIQuery::RecordMatches(QornLibClient* request, QornZunHttpPredicate* predicates) {
  // Without a record the answer is 0, even when there are no predicates.
  if (!request) return 0;
  return RecordBytesMatch(request->GetTxBuffer(), request->GetTxLength(), predicates, false);
}

// ---- Query ----

i32 QornLibFileDATIQuery::Query(QornLibClient* out, u32 keyField, u32 mergeFlags,
                                QornZunHttpPredicate* predicates) {
  if (!out) return 0;
  out->Clear();
  // The answer is started before a path is chosen, because QueryInMemory and QueryTwoPass only add
  // to it.
  out->StartRecord("ARAY");
  if (!HasPredicates(predicates)) return ReplayAllByText(out, keyField, mergeFlags);
  const i64 size = FileSizeOnDisk();
  // A file exactly as large as the threshold is still replayed in memory. A size of zero or less
  // goes the same way even if the threshold is negative.
  if (size <= 0 || size <= qst_->streamingThreshold) return QueryInMemory(out, keyField, mergeFlags, predicates);
  return QueryTwoPass(out, keyField, mergeFlags, predicates);
}

// Predicates are applied to the finished images, not to the journal's records: an image may pass
// only through fields gathered from several records. The replay goes into its own object, so all
// images are in memory at once.
i32 QornLibFileDATIQuery::QueryInMemory(QornLibClient* out, u32 keyField, u32 mergeFlags,
                                        QornZunHttpPredicate* predicates) {
  QornLibClient replayed;
  ReplayAllByText(&replayed, keyField, mergeFlags);
  return CopyMatchingImages(replayed, out, predicates, false);
}

// Trades reading for memory: the file is read up to twice, but only the offsets, one key's image
// and the answer are held. The result has to match QueryInMemory byte for byte, including the
// order of the keys.
i32 QornLibFileDATIQuery::QueryTwoPass(QornLibClient* out, u32 keyField, u32 mergeFlags,
                                       QornZunHttpPredicate* predicates) {
  // Pass 1: each key's record offsets, nothing else.
  OrderedKeys<std::vector<i64>> offsets;
  Rewind();
  {
    QornLibClient record;
    std::string key;
    i64 start = 0;
    while (ReadNext(&record, 1, &start)) {
      // A record without a usable text key belongs to no image and is left out.
      if (TextKey(record, keyField, &key)) offsets.Get(key).push_back(start);
    }
  }
  // Pass 2: one key's image at a time, by the same rule as the whole-file replay.
  i32 count = 0;
  for (auto& [key, starts] : offsets.Entries()) {
    // Starts empty for each key, so nothing carries over from the key before.
    TextImage entry;
    for (const i64 start : starts) {
      // A new record object for every offset, since ApplyTextRule is given the owning pointer
      // itself.
      auto record = std::make_unique<QornLibClient>();
      Seek(start);
      i64 at = -1;
      // Only a record that starts exactly at the stored offset is applied. If the read fails or
      // reports another position, it is skipped, so that a different key's record can't be merged
      // into this image.
      if (!ReadNext(record.get(), 1, &at) || at != start) continue;
      ApplyTextRule(&entry, &record, RecordKind(*record), mergeFlags);
    }
    // There may be no image left, for example when the key's last record deleted it.
    if (entry.image && RecordMatches(entry.image.get(), predicates)) {
      out->EmbedRecord(entry.image.get());
      ++count;
    }
    // Swapping with an empty vector gives the memory back at once, where clear() would keep the
    // capacity until the end of the query.
    std::vector<i64>().swap(starts);
  }
  return count;
}

// Replays the whole file in memory whatever its size. Unlike Query it lets the last occurrence of
// a repeated field decide, also for a single predicate.
i32 QornLibFileDATIQuery::QueryByTextOrAlt(QornLibClient* out, u32 keyField, u32 altField, u32 mergeFlags,
                                           QornZunHttpPredicate* predicates) {
  if (!out) return 0;
  out->Clear();
  out->StartRecord("ARAY");
  if (!HasPredicates(predicates)) return ReplayAllByTextOrAlt(out, keyField, altField, mergeFlags);
  QornLibClient replayed;
  replayed.StartRecord("ARAY");
  ReplayAllByTextOrAlt(&replayed, keyField, altField, mergeFlags);
  return CopyMatchingImages(replayed, out, predicates, true);
}

// Tests the journal's records as they stand, without merging: a change record is judged by its own
// fields alone. With no predicates every record is returned through ReadAll.
i32 QornLibFileDATIQuery::SelectRecordsWhere(QornLibClient* out, QornZunHttpPredicate* predicates) {
  if (!out) return 0;
  if (!HasPredicates(predicates)) return ReadAll(out);
  out->Clear();
  out->StartRecord("ARAY");
  Rewind();
  QornLibClient record;
  i32 count = 0;
  while (ReadNext(&record, 1)) {
    if (!RecordBytesMatch(record.GetTxBuffer(), record.GetTxLength(), predicates, true)) continue;
    out->EmbedRecord(&record);
    ++count;
  }
  return count;
}

// Reads the journal twice: first to collect the group values of records that pass, then to copy
// every record with one of those values. For example, with 140 as group field and "f150>=5", a
// record 140 = 1, 150 = 5 also brings in 140 = 1, 150 = 1. Records without the group field are
// left out on both reads.
i32 QornLibFileDATIQuery::SelectGroupsWhere(QornLibClient* out, u32 groupField, QornZunHttpPredicate* predicates) {
  if (!out) return 0;
  if (!HasPredicates(predicates)) return ReadAll(out);
  out->Clear();
  out->StartRecord("ARAY");
  std::unordered_set<std::string> groups;
  QornLibClient record;
  std::string text;
  Rewind();
  while (ReadNext(&record, 1)) {
    if (!record.HasField(groupField)) continue;
    if (!RecordBytesMatch(record.GetTxBuffer(), record.GetTxLength(), predicates, true)) continue;
    // Values that TextKey can't give as text share one entry. The second read clears the text in
    // the same case, and both places have to stay alike for those records to be found again.
    TextKey(record, groupField, &text) ? groups.insert(text) : groups.insert(std::string());
  }
  // Nothing passed, so the second read is saved; the output is already a valid empty "ARAY".
  if (groups.empty()) return 0;
  i32 count = 0;
  Rewind();
  while (ReadNext(&record, 1)) {
    if (!record.HasField(groupField)) continue;
    if (!TextKey(record, groupField, &text)) text.clear();
    if (groups.count(text) == 0) continue;
    out->EmbedRecord(&record);
    ++count;
  }
  return count;
}

// ---- Selections ----

i32 QornLibFileDATIQuery::SelectImagesWhere(u32 fieldId, const FieldValue& value, u32 keyField, QornLibClient* out) {
  if (!out) return 0;
  QornLibClient replayed;
  // Replayed with merge flag 1, where the other queries here hand on the caller's flags.
  ReplayAllByText(&replayed, keyField, 1);
  i32 count = 0;
  records::FieldIterator rows(records::FieldsAfterHeader(replayed.GetTxBuffer(), replayed.GetTxLength()));
  records::FieldView row;
  while (rows.Next(&row)) {
    if (row.type != '+') continue;
    FieldValue last;
    bool found = false;
    records::FieldIterator it(records::FieldsAfterHeader(row.data, row.length));
    records::FieldView f;
    while (it.Next(&f)) {
      if (f.id == fieldId) {
        last.DecodeWire(static_cast<char>(f.type), f.data, f.length);
        found = true;
      }
    }
    // The last occurrence of the field in the image is compared. The found flag keeps an image
    // without the field from being compared through an untouched default value. The output is
    // neither cleared nor started here, so matches follow what the caller put there.
    if (found && last.Equals(value)) {
      out->EmbedRecordBytes(row.data, row.length);
      ++count;
    }
  }
  return count;
}

// Starts at the journal's current position and doesn't rewind, so a caller wanting the whole file
// calls Rewind first. Matches are added to an output that already has content; only an empty one
// is started as "ARAY".
i32 QornLibFileDATIQuery::SelectWhere(u32 fieldId, const FieldValue& value, QornLibClient* out) {
  if (!out) return 0;
  if (out->GetTxLength() == 0) out->StartRecord("ARAY");
  QornLibClient record;
  i32 count = 0;
  while (ReadNext(&record, 1)) {
    FieldValue field;
    if (!record.GetTxFieldValue(fieldId, &field) || !field.SameAs(value)) continue;
    out->EmbedRecord(&record);
    ++count;
  }
  return count;
}

// Rewinds and clears the output itself, unlike SelectWhere. A record that has no such field is
// skipped even when the number asked for is 0.
i32 QornLibFileDATIQuery::SelectByNumber(QornLibClient* out, u32 fieldId, i32 number) {
  if (!out) return 0;
  out->Clear();
  out->StartRecord("ARAY");
  Rewind();
  QornLibClient record;
  i32 count = 0;
  while (ReadNext(&record, 1)) {
    i32 v = 0;
    if (!record.GetLong(fieldId, &v, 0) || v != number) continue;
    out->EmbedRecord(&record);
    ++count;
  }
  return count;
}

// ---- Merge with images ----

i32 QornLibFileDATIQuery::MergeWithImages(QornLibClient* input, u32 keyField, QornLibClient* out) {
  if (!out) return 1;
  QornLibClient images;
  ReplayAllByNumber(&images, keyField);
  // The images by key, each taken at most once: the first untaken image of a key goes to the first
  // input record asking for it (a hash of keys rather than a walk of the rows per input record).
  struct Image {
    // Points into the buffer of the replayed images, which therefore must stay unchanged until the
    // last row has been copied.
    const u8* data;
    i32 length;
    bool taken;
  };
  std::vector<Image> rows;
  // Holds positions in rows and not pointers, because rows moves its elements as it grows.
  std::unordered_map<i32, std::vector<size_t>> byKey;
  records::FieldIterator imageRows(records::FieldsAfterHeader(images.GetTxBuffer(), images.GetTxLength()));
  records::FieldView row;
  while (imageRows.Next(&row)) {
    if (row.type != '+') continue;
    i32 key = 0;
    // The key as the replay read it: the first field of the number as a 32-bit number.
    records::FieldIterator it(records::FieldsAfterHeader(row.data, row.length));
    records::FieldView f;
    while (it.Next(&f)) {
      if (f.id != keyField || f.type == '+') continue;
      key = QornLibClient::FieldToLong(f.data, f.length, f.type);
      break;
    }
    // The position is noted before the row is added, so the current size is the index it is about
    // to get.
    byKey[key].push_back(rows.size());
    rows.push_back(Image{row.data, row.length, false});
  }
  out->Clear();
  out->StartRecord("ARAY");
  if (input) {
    records::FieldIterator inputRows(records::FieldsAfterHeader(input->GetTxBuffer(), input->GetTxLength()));
    while (inputRows.Next(&row)) {
      if (row.type != '+') continue;
      QornLibClient record;
      record.AppendRaw(row.data, row.length);
      i32 key = 0;
      record.GetLong(keyField, &key, 0);
      const Image* image = nullptr;
      // Key 0 stands for a missing key here, so such a record isn't paired, even if images are
      // filed under 0.
      auto it = key != 0 ? byKey.find(key) : byKey.end();
      if (it != byKey.end()) {
        // If two input records ask for key 2 and there is one image, the first takes it and the
        // second goes out unchanged.
        for (const size_t i : it->second) {
          if (rows[i].taken) continue;
          rows[i].taken = true;
          image = &rows[i];
          break;
        }
      }
      // -1 means no difference, and then the input record goes out as it is. Its image still
      // counts as taken, so the same data doesn't appear a second time at the end.
      if (image && QornLibClientTools::FirstDifference(record.GetTxBuffer(), record.GetTxLength(), image->data,
                                                        image->length, 11, 100) != -1) {
        QornLibClient imageRecord;
        imageRecord.AppendRaw(image->data, image->length);
        FieldValue stamp;
        if (imageRecord.GetTxFieldValue(120, &stamp)) {
          // Added behind the existing fields, so a record that had its own field 120 now has two.
          record.AddValue(120, &stamp);
          // The copy was taken as raw bytes, so its length word is brought up to the new field here.
          record.PatchTxWord(4, static_cast<u32>(record.GetTxLength()));
        }
      }
      out->EmbedRecord(&record);
    }
  }
  // Images that no input record took follow in replay order. With an empty or null input that is
  // every image.
  for (const Image& image : rows) {
    if (!image.taken) out->EmbedRecordBytes(image.data, image.length);
  }
  return 1;
}

// ---- Index probe ----

std::string JournalIndex::IndexFileName(const std::string& journalPath, i32 fieldId) {
  // Folder and name without the extension (a dot after the last slash).
  const size_t slash = journalPath.find_last_of('/');
  // The dot must come after the last slash: "/a.b/j" keeps its whole name, while "/a.b/j.dati"
  // becomes "/a.b/j" before the suffix is added.
  const size_t dot = journalPath.find_last_of('.');
  std::string stem = journalPath;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
  // Large enough for any number: 9 characters of text, at most 11 for a 32-bit value with its
  // sign, and the closing zero make 21.
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".ndxdati.%" PRId32, fieldId);
  return stem + suffix;
}

// Reports only whether the index file can be opened for reading; its content isn't looked at.
bool JournalIndex::Load() {
  if (!file_ || file_->Path.empty()) return false;
  FILE* f = std::fopen(IndexFileName(file_->Path, fieldId_).c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

i32 JournalIndex::Lookup() {
  if (!file_) return -1;
  if (Loaded) return Result;
  Load();
  return -1;
}

}  // namespace lw::data

// Declared in data/testing/data_test_access.h; nothing of the product calls it.
namespace lw::data::testing {

// Takes effect at the next Query on this object. With 0 every file that isn't empty goes through
// the two passes.
void SetStreamingThreshold(QornLibFileDATIQuery* query, i64 bytes) {
  internal::JournalQueryAccess::State(query)->streamingThreshold = bytes;
}

}  // namespace lw::data::testing
