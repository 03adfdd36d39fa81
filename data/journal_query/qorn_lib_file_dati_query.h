// QornLibFileDATIQuery: a journal replayed into the current image of every key, or of one key, and
// queried. Records carry their kind in the first byte of field 11: 'I' a whole image of the key's data,
// 'E' or 'R' a change merged into the image, 'D' a delete.
//
// Keys are exact: a text key is the whole text of the key field (no length limit, no prefix matching),
// a number key the field as a 32-bit number (0: no key). Whole-file replays put their images out in the
// order in which the keys first appear in the file.
//
// Query gives the same images whatever the journal's size. Up to the streaming threshold every image is
// held in memory; above it, pass 1 keeps only each key's record offsets and pass 2 rebuilds one key's
// image at a time from those offsets, so the journal is read at most twice and memory grows with the
// number of keys and records, not with the images.
//
// The image cache (CachedImageCount, GetCachedImage) remembers the key field it was built for and is
// dropped when this object writes to the journal or the file's size on disk changes.
//
// One object belongs to one thread.
#pragma once

#include <memory>
#include <string>

#include "data/journal/qorn_lib_file_dati.h"
#include "data/predicates/http_predicate.h"
#include "foundation/values/field_value.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {

namespace internal {
struct JournalQueryState;
struct JournalQueryAccess;
}

// Layout: as the journal's, the object's own state lives behind a pointer (qst_).
class QornLibFileDATIQuery : public QornLibFileDATI {
 public:
  static constexpr i64 kStreamingThreshold = 13000000;

  QornLibFileDATIQuery();
  ~QornLibFileDATIQuery() override;

  // ---- Whole-file replays (rewind first; the number of images put out) ----
  // out is cleared and becomes an "ARAY" record.
  i32 ReplayAllByNumber(records::QornLibClient* out, u32 keyField);
  // out gets an "ARAY" record only when it is empty. Flag bit 1 keeps a deleted key's last image.
  i32 ReplayAllByText(records::QornLibClient* out, u32 keyField, u32 mergeFlags);
  // Text of the key field, or of the alternative field when that is empty; appended to out as it stands.
  // A deleted key stays deleted for the rest of the file.
  i32 ReplayAllByTextOrAlt(records::QornLibClient* out, u32 keyField, u32 altField, u32 mergeFlags);

  // ---- One-key replays (rewind first; out ends holding the key's image, or nothing) ----
  // The number of 'D', 'E', 'R' and 'I' records of the key.
  i32 ReplayKey(records::QornLibClient* out, u32 keyField, i32 number);
  // The number of records applied since the key's last 'D': 0 when the key has no current image.
  i32 ReplayKeyByText(records::QornLibClient* out, u32 keyField, const char* text);
  i32 ReplayKeyByTextOrNumber(records::QornLibClient* out, u32 textField, const char* text, u32 numberField,
                              i32 number);
  // Changes merged with flags 1 (fields below 100 take part).
  i32 ReplayKeyByTextAllFields(records::QornLibClient* out, u32 keyField, const char* text);

  // ---- Cached images (by number keys) ----
  i32 CachedImageCount(u32 keyField);
  // The image at index (negative: the first) as out's transmit record; 1, or 0 past the last.
  i32 GetCachedImage(i32 index, records::QornLibClient* out, u32 keyField);

  // ---- Writers through this object drop the image cache ----
  i32 AppendBytes(const u8* data, i32 length);
  i32 Append(records::QornLibClient* request);
  i32 MarkJunk();
  i32 WriteAt(i64 position, const u8* data, i32 length);
  i32 DeleteWhere(u32 fieldId, const char* text);

  // ---- Selections ----
  // Images (ReplayAllByText, flags 1) whose last field of the number equals the value, appended to out.
  i32 SelectImagesWhere(u32 fieldId, const foundation::FieldValue& value, u32 keyField,
                        records::QornLibClient* out);
  // From the current position: records whose field (first occurrence) is the same value.
  i32 SelectWhere(u32 fieldId, const foundation::FieldValue& value, records::QornLibClient* out);
  i32 SelectByNumber(records::QornLibClient* out, u32 fieldId, i32 number);

  // ---- Predicate queries (out cleared, "ARAY"; the count put out) ----
  // predicates: a set whose sub-predicates are the query; null or empty means no predicates.
  i32 Query(records::QornLibClient* out, u32 keyField, u32 mergeFlags, QornZunHttpPredicate* predicates);
  i32 QueryByTextOrAlt(records::QornLibClient* out, u32 keyField, u32 altField, u32 mergeFlags,
                       QornZunHttpPredicate* predicates);
  i32 SelectRecordsWhere(records::QornLibClient* out, QornZunHttpPredicate* predicates);
  // Every record whose group field's text equals that of some record passing the predicates.
  i32 SelectGroupsWhere(records::QornLibClient* out, u32 groupField, QornZunHttpPredicate* predicates);

  // The request's transmit record against the predicates: below 128 sub-predicates one walk in which a
  // field number's first field decides; from 128 on one walk per sub-predicate in which the last decides.
  static i32 RecordMatches(records::QornLibClient* request, QornZunHttpPredicate* predicates);
  // The same over record bytes (header included); lastDecides forces the second form.
  static i32 RecordBytesMatch(const u8* record, i32 length, QornZunHttpPredicate* predicates,
                              bool lastDecides);

  // Input records with the journal's images (by number keys): a record whose image differs (fields 11
  // and 100 aside) gets the image's field 120; images no input record took follow. Returns 1.
  i32 MergeWithImages(records::QornLibClient* input, u32 keyField, records::QornLibClient* out);

 private:
  void DropCache();
  bool CacheUsable(u32 keyField) const;
  // Replays, in journal order, every record `matches` accepts onto out's image; the count of records
  // applied. Defined where the one-key replays use it.
  template <class Matches>
  i32 ReplayMatching(records::QornLibClient* out, i32 mergeFlags, Matches matches);
  i32 QueryInMemory(records::QornLibClient* out, u32 keyField, u32 mergeFlags, QornZunHttpPredicate* predicates);
  i32 QueryTwoPass(records::QornLibClient* out, u32 keyField, u32 mergeFlags, QornZunHttpPredicate* predicates);

  friend struct internal::JournalQueryAccess;

  // Everything else the object keeps (data/journal_query/internal/query_state.h): never null.
  std::unique_ptr<internal::JournalQueryState> qst_;
};

// The index probe of a journal's key field: it only notices whether an index file
// "<folder>/<name>.ndxdati.<field>" can be opened; nothing is read from it, and Lookup gives -1.
class JournalIndex {
 public:
  JournalIndex(QornLibFileDATI* file, i32 fieldId) : file_(file), fieldId_(fieldId) {}
  // Leaves the file without a current index when that is this probe.
  ~JournalIndex() {
    if (file_ && file_->CurrentIndex == this) file_->CurrentIndex = nullptr;
  }
  JournalIndex(const JournalIndex&) = delete;
  JournalIndex& operator=(const JournalIndex&) = delete;
  i32 Lookup();
  // Whether the index file opened; it changes nothing else (the replay calls it and reads on either way).
  bool Load();
  static std::string IndexFileName(const std::string& journalPath, i32 fieldId);

  bool Loaded = false;
  i32 Result = 0;

 private:
  QornLibFileDATI* file_;
  i32 fieldId_;
};

}  // namespace lw::data
