// A ring of tagged records in shared memory that any number of processes append to and read from.
//
// Writers are serialised by the ring lock for the whole append; readers of the next record go without
// the lock and check afterwards that the writer did not lap them while they copied. Every length read
// from the ring is checked before it is used, so a damaged or hostile ring makes reads fail (result 2
// or 0), never read outside the data area or loop for ever.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "exchange/ring/ring_layout.h"
#include "platform/types.h"

namespace lw::exchange {

// Results of Ring::ReadNext.
enum ReadResult : i32 {
  kReadNothing = 0,       // the cursor is at the write position
  kReadDelivered = 1,     // the body is in the output and the cursor moved past the record
  kReadOutside = 2,       // the cursor left the live window (or the record is damaged): restart
  kReadBeingWritten = 4,  // try again later; the cursor stays
  kReadOtherKey = 5,      // addressed to another reader: the cursor moved past it
};

// Test seam: called inside Append once the record is visible and marked as being written, before its
// body is copied (a test kills the process there to leave a half-written record behind); set through
// exchange/testing/exchange_test_access.h.
using RingAppendHook = void (*)();

class Ring {
 public:
  // Lays out a private ring: zero header, `size` (a power of two, at least 64) bytes of data at `data`.
  static void Init(RingHeader* header, u8* data, u32 size);

  // A view of the ring at `header`; the data area is `data`, or header + DataOffset when null.
  // `mapped_end` is one past the last byte the caller may touch; the view is invalid (every operation
  // fails) when the header or the data area it describes does not lie inside, the two overlap, or Size is not a power
  // of two. Size is read once here: later changes of the shared word are not believed.
  Ring(RingHeader* header, u8* data, const u8* mapped_begin, const u8* mapped_end);

  bool valid() const { return data_ != nullptr; }
  u32 size() const { return size_; }
  // The data area (null for an invalid view).
  u8* data() const { return data_; }

  class Lock;
  // Holds the ring lock across a caller's sequence of operations (collect, decide, append), so that
  // another process cannot append in between. The lock is re-entrant for this thread: the operations
  // called meanwhile pass it at once. Nothing is held for an invalid ring.
  class ScopedLock {
   public:
    explicit ScopedLock(const Ring& ring);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

   private:
    std::unique_ptr<Lock> lock_;
  };

  // For a crash report, which must not wait on a thread or process that keeps the lock: holds the ring
  // lock when it can be had within `bound_ms` (re-entrant as ScopedLock, so the locked operations called
  // meanwhile pass it at once); held() is false when it could not.
  class BoundedLock {
   public:
    BoundedLock(const Ring& ring, u32 bound_ms);
    ~BoundedLock();
    BoundedLock(const BoundedLock&) = delete;
    BoundedLock& operator=(const BoundedLock&) = delete;
    bool held() const;

   private:
    std::unique_ptr<Lock> lock_;
  };

  // 1: written (also for an empty body); 0: no valid ring or the record would be 3/4 of Size or more.
  i32 Append(const u8* body, u32 n, u32 key, u32* out_pos);
  // As Append with a body given in pieces, copied one after the other into the record, so that a writer
  // need not first gather a large body in a buffer of its own. A piece's data may be null only when it is
  // empty.
  struct Piece {
    const u8* data = nullptr;
    u32 n = 0;
  };
  i32 AppendPieces(std::initializer_list<Piece> pieces, u32 key, u32* out_pos);

  // Reads the record at *cursor without the lock into *body (cleared first). See ReadResult.
  // `key`: 0 takes every record; else records for any reader or this key.
  i32 ReadNext(u32* cursor, std::vector<u8>* body, u32 key) const;

  // The record at exactly `pos`, under the lock: 1 copied, 0 outside the window, damaged or unfinished.
  i32 ReadAt(u32 pos, std::vector<u8>* body);

  // Replaces the record's tag (first body word) when it equals `expected`: exactly one caller wins.
  // With `stamp` the caller's process and thread ids go into the claimer words.
  i32 SwapTag(u32 pos, u32 expected, u32 replacement, bool stamp);
  // As SwapTag (without stamp) for a tag that may be any of `expected`, in one hold of the lock: the tag
  // that was replaced, 0 when none matched.
  u32 SwapTagFromAny(u32 pos, std::initializer_list<u32> expected, u32 replacement);

  // Puts a claimed record back: claimer cleared, retry count + 1 (at most 255), "QERS"/"QERW" -> "QERQ".
  i32 Requeue(u32 pos);

  // The position of the oldest record not yet overwritten (0 for a ring never written).
  u32 OldestReadable();

  // Every readable record, newest first, whose tag is `tag` (exclude false) or is not (exclude true);
  // tag 0 takes all. Only rings of record mode 1 yield records. Returns 1 + the number visited.
  using Visitor = std::function<void(u32 pos, const std::vector<u8>& body)>;
  i32 Collect(u32 tag, bool exclude, const Visitor& visit);

  // OldestReadable without the lock, for a crash report that could not have it: a writer at work may
  // make the answer stale (the next read then says so), never lead a read outside the ring.
  u32 OldestReadableUnlocked() const;

  // What a diagnostic listing shows of one record. A read that returns 1 sets every field (words and bytes
  // past the record's are zero); after any other result the fields are unspecified. Left unset on
  // construction: a server peeks at one record per request, and zeroing 96 bytes it then overwrites
  // came to a tenth of the peek.
  struct RecordInfo {
    u32 header_words[9];  // RecordHeaderSize / 4 of them from the record, the rest zero
    u32 header_word_count;
    u32 pos;
    u32 total;
    u32 pad;
    u32 body_len;
    const u8* record_address;
    const u8* body_address;
    const u8* data_address;
    bool body_wraps;
    u8 first_body_bytes[8];  // bytes past a shorter body are zero
  };
  // The record at exactly `pos`, under the lock: 1 filled, 0 as for ReadAt.
  i32 ReadInfoAt(u32 pos, RecordInfo* info);
  // As ReadInfoAt without the lock, for a reader that only chooses what to read next: the words are
  // checked against a writer that lapped the record meanwhile (0 then); a tag or claimer word may change
  // just after (the claim under the lock decides). 1 filled, 0 as for ReadInfoAt.
  i32 PeekInfoAt(u32 pos, RecordInfo* info) const;

  // Up to `count` of the newest complete records (and no more than Ticker), newest first, read without
  // the lock. Returns how many were delivered.
  i32 ReadRecent(u32 count, const Visitor& visit) const;

  // For a reader that found the record at `pos` still being written: when no live thread holds the
  // ring lock, its writer died mid-append; the record is then released (tagged "QERD" in record mode 1)
  // so that readers move on. 1 when released, 0 when it is not unfinished or a live holder may still
  // finish it (this never waits for a live holder).
  i32 ReleaseIfWriterDead(u32 pos);

  // For a caller that holds the ring lock: releases the records dead writers left unfinished (tagged
  // "QERD" in record mode 1) and sets CompletePos to WritePos. 0 when a record was released, else 1.
  i32 RepairComplete();

  // Writes the records of the current lap, newest first, without the lock: "#n, TAG, length" and a hex
  // dump of the body (record mode 0: of a "DATS" record wrapping it). At most 400,000 records.
  void Dump(FILE* out) const;

  // Reads of the header words (atomic).
  u32 WritePos() const;
  u32 CompletePos() const;
  u32 Ticker() const;
  u32 WrapCount() const;
  u32 RecordMode() const;
  // The thread holding the ring lock, 0 when free.
  u32 LockOwnerThread() const;

 private:
  friend class RingTestAccess;  // the words of a record, read by tests (exchange/testing)

  struct Record {
    u32 total = 0;
    u32 pad = 0;
    u32 body_len = 0;
    u32 length_word = 0;
  };

  u32 Mask() const { return size_ - 1; }
  u32* Word(u32 pos) const;
  void StoreWord(u32 pos, u32 value);
  u32 HeaderSize() const;
  bool InWindow(u32 pos, u32 write_pos) const;
  // Whether the tag of the record at pos, read without the lock, is one of `expected`.
  bool TagMayMatch(u32 pos, std::initializer_list<u32> expected) const;
  // Checks the record at pos against write_pos; false when its length words make no sense.
  bool Inspect(u32 pos, u32 write_pos, u32 header_size, Record* out) const;
  void FillInfo(u32 pos, u32 header_size, const Record& r, RecordInfo* info) const;
  void CopyOut(u32 pos, u32 len, std::vector<u8>* out) const;
  void CopyIn(u32 pos, const u8* src, u32 len);
  // Walks back from WritePos by trailers; calls step(pos, record) newest first while it returns true.
  void WalkBack(const std::function<bool(u32, const Record&)>& step) const;

  RingHeader* header_ = nullptr;
  u8* data_ = nullptr;
  u32 size_ = 0;
};

}  // namespace lw::exchange
