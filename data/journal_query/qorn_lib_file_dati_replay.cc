// Whole-file and one-key replays, the image cache and the writers that drop it.
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/journal_query/internal/query_state.h"
#include "data/journal_query/internal/replay_rules.h"
#include "data/journal_query/qorn_lib_file_dati_query.h"
#include "records/codec/field_iterator.h"
#include "records/tools/change_merge.h"

namespace lw::data {

using records::QornLibClient;
using namespace internal;

namespace {

// The kinds that ReplayMatching counts and applies. A record whose kind reads as 0 is passed over
// there, while ReplayAllByNumber takes it as a change.
bool IsReplayed(u8 kind) { return kind == 'D' || kind == 'E' || kind == 'R' || kind == 'I'; }

void EmbedImages(OrderedKeys<TextImage>& table, QornLibClient* out, i32* count) {
  // Room for every image at once, instead of growing the reply image by image.
  i64 room = 0;
  // An entry without an image stands for a key with no current data, so it adds no room here and
  // is skipped again when the images are embedded.
  for (auto& [key, entry] : table.Entries()) {
    if (entry.image) room += 1 + entry.image->GetTxLength();
  }
  // The sum is kept in 64 bits and the reserve is skipped when it would not fit an i32. Reserving
  // saves regrowth and nothing else, so the embedding below does not depend on it.
  if (room > 0 && room < INT32_MAX) out->ReserveTxAhead(static_cast<i32>(room));
  for (auto& [key, entry] : table.Entries()) {
    if (!entry.image) continue;
    out->EmbedRecord(entry.image.get());
    ++*count;
  }
}

}  // namespace

// Works with two structures: index maps a key to its slot in images, and a slot is neither moved
// nor removed during the replay. Keys arriving as 7, 3, 7 get slots 0 and 1, so 7 is put out first
// even if it was deleted and written anew after 3 appeared.
i32 QornLibFileDATIQuery::ReplayAllByNumber(QornLibClient* out, u32 keyField) {
  if (!out) return 0;
  out->Clear();
  out->StartRecord("ARAY");
  Rewind();
  std::unordered_map<i32, size_t> index;
  std::vector<std::unique_ptr<QornLibClient>> images;  // in the order keys first appear
  auto record = std::make_unique<QornLibClient>();
  while (ReadNext(record.get(), 1)) {
    const i32 key = NumberKey(*record, keyField);
    if (key == 0) continue;
    u8 kind = RecordKind(*record);
    // A record without a kind is merged like a change instead of being dropped; any other unknown
    // kind is skipped by the next test.
    if (kind == 0) kind = 'E';
    if (kind != 'I' && kind != 'E' && kind != 'R' && kind != 'D') continue;
    auto [it, added] = index.emplace(key, images.size());
    if (added) images.emplace_back();
    std::unique_ptr<QornLibClient>& image = images[it->second];
    if (kind == 'D') {
      // The slot stays behind, empty, so the key's next record starts a new image at the same
      // place in the order.
      image.reset();
    } else if (kind == 'I' || !image) {
      // The record object itself becomes the image, which saves a copy, so the loop needs a fresh
      // one to read into. A change that finds no image to merge into is taken as the whole image.
      image = std::move(record);
      record = std::make_unique<QornLibClient>();
    } else {
      MergeChangeRecord(*image, record.get(), 0);
    }
  }
  i32 count = 0;
  for (auto& image : images) {
    if (!image) continue;
    out->EmbedRecord(image.get());
    ++count;
  }
  return count;
}

i32 QornLibFileDATIQuery::ReplayAllByText(QornLibClient* out, u32 keyField, u32 mergeFlags) {
  if (!out) return 0;
  if (out->GetTxLength() == 0) out->StartRecord("ARAY");
  Rewind();
  OrderedKeys<TextImage> table;
  auto record = std::make_unique<QornLibClient>();
  std::string key;
  while (ReadNext(record.get(), 1)) {
    if (!TextKey(*record, keyField, &key)) continue;
    ApplyTextRule(&table.Get(key), &record, RecordKind(*record), mergeFlags);
    // The rule gets the address of the owning pointer and can keep the record as the key's image.
    // The next read needs a live object, hence the replacement.
    if (!record) record = std::make_unique<QornLibClient>();
  }
  i32 count = 0;
  EmbedImages(table, out, &count);
  return count;
}

i32 QornLibFileDATIQuery::ReplayAllByTextOrAlt(QornLibClient* out, u32 keyField, u32 altField, u32 mergeFlags) {
  if (!out) return 0;
  Rewind();
  OrderedKeys<TextImage> table;
  auto record = std::make_unique<QornLibClient>();
  std::string key;
  while (ReadNext(record.get(), 1)) {
    // The choice of field is made record by record, and both fields lead into the same table: a
    // key text found in the alternative field continues the entry begun under the same text in the
    // key field.
    if (!TextKey(*record, keyField, &key) && !TextKey(*record, altField, &key)) continue;
    ApplyTextOrAltRule(&table.Get(key), &record, RecordKind(*record), mergeFlags);
    if (!record) record = std::make_unique<QornLibClient>();
  }
  i32 count = 0;
  EmbedImages(table, out, &count);
  return count;
}

// ---- One-key replays ----

template <class Matches>
i32 QornLibFileDATIQuery::ReplayMatching(QornLibClient* out, i32 mergeFlags, Matches matches) {
  // Kind is checked after the match, so matching records of other kinds are neither counted nor
  // applied, while deletes are counted. One record object serves for all reads.
  Rewind();
  QornLibClient record;
  i32 count = 0;
  while (ReadNext(&record, 1)) {
    if (!matches(record)) continue;
    const u8 kind = RecordKind(record);
    if (!IsReplayed(kind)) continue;
    ++count;
    ApplyToImage(out, &record, kind, mergeFlags);
  }
  return count;
}

i32 QornLibFileDATIQuery::ReplayKey(QornLibClient* out, u32 keyField, i32 number) {
  if (!out) return 0;
  JournalIndex index(this, static_cast<i32>(keyField));
  index.Load();  // finds no usable index: the whole journal is read
  return ReplayMatching(out, 0, [&](QornLibClient& record) { return NumberKey(record, keyField) == number; });
}

// Keeps its own loop because its count starts again at each delete: records I, E, D, E give 1
// here, where ReplayKey would return 4 for the same records.
i32 QornLibFileDATIQuery::ReplayKeyByText(QornLibClient* out, u32 keyField, const char* text) {
  if (!out || !text || !*text) return 0;
  Rewind();
  QornLibClient record;
  std::string key;
  i32 count = 0;
  while (ReadNext(&record, 1)) {
    if (!TextKey(record, keyField, &key) || key != text) continue;
    const u8 kind = RecordKind(record);
    if (kind == 'D') {
      out->Clear();
      count = 0;
      continue;
    }
    // All kinds but 'D' and 'I' are merged and counted, also a record without a kind, which
    // ReplayMatching would skip.
    ++count;
    if (kind == 'I') {
      CopyTx(out, record);
    } else {
      MergeChangeRecord(*out, &record, 0);
    }
  }
  return count;
}

i32 QornLibFileDATIQuery::ReplayKeyByTextOrNumber(QornLibClient* out, u32 textField, const char* text,
                                                  u32 numberField, i32 number) {
  if (!out) return 0;
  std::string key;
  return ReplayMatching(out, 0, [&](QornLibClient& record) {
    // Either field is enough, and records found by text and by number go onto the same image. A
    // null or empty text leaves the number as the sole test.
    const bool byText = text && *text && TextKey(record, textField, &key) && key == text;
    return byText || NumberKey(record, numberField) == number;
  });
}

i32 QornLibFileDATIQuery::ReplayKeyByTextAllFields(QornLibClient* out, u32 keyField, const char* text) {
  if (!out || !text || !*text) return 0;
  std::string key;
  return ReplayMatching(out, 1, [&](QornLibClient& record) { return TextKey(record, keyField, &key) && key == text; });
}

// ---- Cache ----

void QornLibFileDATIQuery::DropCache() {
  qst_->cacheValid = false;
  Cache.Clear();
  CacheCount = 0;
}

bool QornLibFileDATIQuery::CacheUsable(u32 keyField) const {
  // The size is read from disk at each call, which is how growth caused by another writer is
  // noticed.
  return qst_->cacheValid && qst_->cacheKeyField == keyField && qst_->cachePath == Path && qst_->cacheFileSize == FileSizeOnDisk();
}

i32 QornLibFileDATIQuery::CachedImageCount(u32 keyField) {
  if (!CacheUsable(keyField)) {
    DropCache();
    // The size is taken before the replay. If the journal grows while it is being read, the stored
    // size no longer agrees and the next call rebuilds the cache.
    qst_->cacheFileSize = FileSizeOnDisk();
    qst_->cachePath = Path;
    CacheCount = ReplayAllByNumber(&Cache, keyField);
    qst_->cacheKeyField = keyField;
    qst_->cacheValid = true;
    // A rebuild leaves the journal at its start, so a caller in the middle of a sequential read
    // loses its position.
    Rewind();
  }
  return CacheCount;
}

i32 QornLibFileDATIQuery::GetCachedImage(i32 index, QornLibClient* out, u32 keyField) {
  if (!out) return 0;
  // Must come before the buffer pointer is taken, since it may rebuild Cache and with it the
  // buffer.
  CachedImageCount(keyField);
  if (index < 0) index = 0;
  const u8* p = Cache.GetTxBuffer();
  const i32 length = Cache.GetTxLength();
  if (!p || length <= 8) return 0;
  i32 seen = 0;
  records::FieldIterator it(records::FieldsAfterHeader(p, p + length));
  records::FieldView f;
  while (it.Next(&f)) {
    // Embedded images are the fields of type '+'. Others are not counted, so index 2 is the third
    // image; each call walks from the front.
    if (f.type != '+') continue;
    if (seen++ == index) {
      out->Clear();
      out->AppendRaw(f.data, f.length);
      return 1;
    }
  }
  return 0;
}

i32 QornLibFileDATIQuery::AppendBytes(const u8* data, i32 length) {
  // Dropped before the write, so the cache is gone even when the write fails.
  DropCache();
  return QornLibFileDATI::AppendBytes(data, length);
}
i32 QornLibFileDATIQuery::Append(QornLibClient* request) {
  DropCache();
  return QornLibFileDATI::Append(request);
}
i32 QornLibFileDATIQuery::MarkJunk() {
  DropCache();
  return QornLibFileDATI::MarkJunk();
}
i32 QornLibFileDATIQuery::WriteAt(i64 position, const u8* data, i32 length) {
  // An overwrite in place can leave the file size as it was, and the size check in CacheUsable
  // would then miss it.
  DropCache();
  return QornLibFileDATI::WriteAt(position, data, length);
}
i32 QornLibFileDATIQuery::DeleteWhere(u32 fieldId, const char* text) {
  DropCache();
  return QornLibFileDATI::DeleteWhere(fieldId, text);
}

}  // namespace lw::data
