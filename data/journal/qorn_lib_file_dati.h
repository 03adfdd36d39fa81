// QornLibFileDATI: a journal file, records in the record format written back to back (no file header, no
// padding, no trailer), appended by one writer at a time and read by any number of readers, past damage.
//
// Record at position P: 4 tag bytes (each A-Z, a-z or 0-9), a little-endian signed 32-bit length L of the
// whole record (at least 8, the header included), then L - 8 bytes of fields. "JUNK" and "DELE" mark
// records deleted in place: only their tag bytes were overwritten.
//
// Sharing between processes: OpenUpdate and OpenAppend take an open-file-description write lock on the
// whole file (retried every 100 ms for the time-out); readers take none. The lock is advisory: it keeps
// our own writers apart, but a program that does not use this class can still write to the file.
//
// Durability: each append is one write(2) of the whole record followed by fdatasync before Append returns;
// a write that comes up short is cut back and reports 0. OpenAppend cuts off a torn last record (a writer
// that died in the middle of one) while it holds the lock, so that new records never sit behind it.
//
// Damage: a record with a sound header is delivered as it stands when the end of the file or a record
// whose fields run exactly to its end follows it, or when its own fields run exactly to its end and no
// such record starting inside it runs on past that end. Nothing inside a record so delivered is ever
// taken for a record: records carry embedded records and texts that spell headers. Any other sound
// header may be torn, its length running over records written after it, so a record starting inside its
// span is preferred to it. After damage the reader looks, from the next byte on, for the first record
// that would be delivered so and resumes there, delivering it; when none is found the read ends. A run
// of bytes that happens to spell such records ("DATI" 08 00 00 00 ...) reads as records: that cannot be
// told apart. Positions are 64-bit.
//
// One object belongs to one thread.
//
// Layout: programs built against the client library embed this class and read its public members; its
// own state lives behind a pointer (st_), so that it grows without moving them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::foundation {
class FieldValue;
}

namespace lw::data {

class QornLibDistributed;
class JournalIndex;
namespace internal {
struct JournalState;
}

// A locked open refused what stands at the journal's name (another user's file, a link, a pipe ...);
// reported with the errno, the reason in LastError.
constexpr u32 kFlowJournalOpenRefused = 612100001;

class QornLibFileDATI {
 public:
  static constexpr i32 kMaxPathLength = 259;
  static constexpr i32 kDefaultTimeoutSeconds = 300;
  static constexpr i32 kMaxTries = 864000;  // a day of tries, when ten a second would not fit
  static constexpr u32 kRetryPauseMs = 100;

  QornLibFileDATI();
  virtual ~QornLibFileDATI();
  QornLibFileDATI(const QornLibFileDATI&) = delete;
  QornLibFileDATI& operator=(const QornLibFileDATI&) = delete;

  // ---- Opening ----
  // Reading, no lock. A missing file is asked of the fetcher (when it has a site) once, then opened again.
  i32 OpenRead(const char* path);
  // Reading and writing of an existing file, under the write lock; a missing file gives 0 at once.
  i32 OpenUpdate(const char* path, i32 timeoutSeconds);
  // Appending (the file is created when missing), under the write lock; a torn last record is cut off.
  // Both refuse at once a name that holds no regular file of this user (another user's file, a link, a
  // pipe, a folder, a file with other names): 0, the flow point kFlowJournalOpenRefused and LastError.
  i32 OpenAppend(const char* path, i32 timeoutSeconds);
  // 0 when nothing was open, else the close result (0 on success).
  i32 Close();
  // The number of tries a time-out gives (10 a second, a negative time-out meaning 300 seconds).
  static i32 TriesFor(i32 timeoutSeconds);

  // ---- Positioning ----
  i64 Tell() const;
  void Seek(i64 position);
  void Rewind() { Seek(0); }
  // The size the file system reports for Path now (not FileSize); 0 when it cannot be had.
  i64 FileSizeOnDisk() const;

  // ---- Writing (bytes written; 0 when nothing open, refused or failed) ----
  i32 AppendBytes(const u8* data, i32 length);
  // The request's whole transmit data; fewer than 8 bytes write nothing.
  i32 Append(records::QornLibClient* request);
  // "JUNK" over the 4 bytes at the current position (the start of a record). Needs OpenUpdate: an append
  // open would put the bytes at the end of the file instead, so it is refused.
  i32 MarkJunk();
  // length bytes at position; the current position stays. Needs OpenUpdate, as MarkJunk.
  i32 WriteAt(i64 position, const u8* data, i32 length);
  // From the current position, marks "JUNK" every record not already JUNK whose field (first occurrence)
  // is the same value as the text, or reads as exactly that text. The number marked. Needs OpenUpdate.
  i32 DeleteWhere(u32 fieldId, const char* text);

  // ---- Reading: the record delivered becomes the request's transmit record, header included ----
  i32 ReadNext(records::QornLibClient* request, i32 skipDeleted, i64* positionOut = nullptr);
  // From the start: the last "DATI" record whose field 8 holds exactly the name's bytes.
  i32 FindByName(const char* name, records::QornLibClient* request);
  // From the current position: the next "DATI" record whose field 11 is 'I'.
  i32 ReadNextImage(records::QornLibClient* request);
  i32 FindNextByTag(const char* tag, records::QornLibClient* request);
  // ...whose field (first occurrence) holds exactly the text's bytes.
  i32 FindNextByTagAndText(const char* tag, records::QornLibClient* request, u32 fieldId, const char* text);
  // From the current position, deleted records skipped: the next record whose field reads as the text
  // (whole texts compared, case kept).
  i32 FindNextWhereText(records::QornLibClient* request, u32 fieldId, const char* text);
  // ...whose tag is tag (when given) and whose field is the same value; request may be null.
  i32 FindNextWhere(u32 fieldId, const foundation::FieldValue& value, const char* tag,
                    records::QornLibClient* request);
  // From the start: whether a record's field reads as the 32-bit number.
  i32 ExistsNumber(u32 fieldId, i32 number);
  // From the start, deleted skipped: out becomes an "ARAY" record of every record embedded; the count.
  i32 ReadAll(records::QornLibClient* out);
  // From the current position: the count newest records (deleted included) embedded in out, newest first.
  // out is neither cleared nor given an "ARAY" record. The number appended.
  i32 ReadLast(i32 count, records::QornLibClient* out);

  // Overwrites the reader's buffers (they may have held secrets read from the file).
  void WipeBuffers();

  // ---- State (read directly, as the owners of journals do) ----
  std::string Path;
  QornLibDistributed* Fetcher = nullptr;  // not owned
  i32 CacheCount = 0;                     // the replayed images in Cache
  records::QornLibClient Cache;
  JournalIndex* CurrentIndex = nullptr;  // the index probe attached to this file, not owned
  i64 BytesRead = 0;
  i64 RecordsRead = 0;
  i32 MaxRecord = 0;
  i32 MinRecord = INT32_MAX;
  i32 Resyncs = 0;
  i32 ResyncFailures = 0;
  i64 FileSize = 0;
  // Why the last open refused what stands at Path: what it is, whose, and what to do. Empty when the
  // last open did not refuse it (it succeeded, the file was missing, or another writer held it).
  std::string LastError;

 private:
  enum class OpenKind { kUpdate, kAppend };
  i32 OpenLocked(const char* path, i32 timeoutSeconds, OpenKind kind);
  // 0 when open and locked; else the errno that stopped it (EWOULDBLOCK: another writer holds it).
  int TryOpenLocked(OpenKind kind);
  void CutTornTail();
  bool Writable() const;
  i32 WriteInPlace(i64 position, const u8* data, i32 length);
  // The start of the first record from `from` on whose header chains validly (with wholeRecords, also
  // one whose fields run exactly to its end); -1 when there is none.
  i64 Resync(i64 from, bool wholeRecords = false);
  // The first sound header in [from, limit) where Resync stops; -1 when none.
  i64 FirstCandidate(i64 from, i64 limit, bool wholeRecords);
  // Whether the sound header at `at`, of this length, is where Resync stops.
  bool IsChainCandidate(i64 at, i32 length, bool wholeRecords);
  // Whether the record at `at` (header sound, within the file) has fields that run exactly to its end.
  // Bodies a scan reads for this count against wholeBudget_ (budgeted), so a hostile file costs a
  // bounded number of passes.
  bool FieldsRunToEnd(i64 at, i32 length, bool budgeted);
  // Whether a whole record (fields running to its end) starting inside (at, next) runs past next: the
  // sign of a torn header whose length runs over records written after it. Bytes scanned count against
  // wholeBudget_.
  bool ChainCrosses(i64 at, i64 next);
  bool ScanForCrossing(i64 at, i64 next);
  // A sound header at `at` whose record's fields run exactly to its end.
  bool WholeAt(i64 at, bool budgeted);
  bool ReadHeader(i64 at, u8 header[8]);

  // The budget a pass starts with.
  i64 InitialBudget() const;
  struct BudgetMark {
    i64 left;
    u64 refusals;
  };
  BudgetMark MarkBudget() const;
  // The budget spent since the mark; -1 when a check refused a walk meanwhile (what was learnt then
  // depends on the budget, not on the bytes alone).
  i64 SpentSince(const BudgetMark& mark) const;
  // Spends what a remembered scan spent; false (nothing spent) when less is left, and the scan is made.
  bool SpendAsRemembered(i64 cost);

  // The bytes or the size changed: what the scans learnt no longer holds.
  void ForgetScans();

  // Everything else the object keeps (data/journal/journal_state_internal.h): never null.
  std::unique_ptr<internal::JournalState> st_;
};

}  // namespace lw::data
