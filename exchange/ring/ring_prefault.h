// Page tables ahead of a ring's traffic in this process. A ring's data area is touched in order, each
// page first by one record after another; on some machines every first touch of a page of a shared view
// costs a page fault of tens of microseconds, longer than a whole request. The pages a little ahead of
// the positions this process touches are entered in stretches instead, once per lap of the ring at most.
//
// Entered page tables are not always enough: on some machines the first write through this process's
// view of a page still costs tens of microseconds, which inside the ring lock every other member would
// wait out. An appender pays it before the lock with the positions [pos, pos + len) its record may cover:
// the record's start, a position in each page after it up to its end, and the last word of the page
// after that get an atomic add of zero, which pays that first write and changes no byte that a reader or
// the lock holder sees. The adds are locked operations that wait for their line (up to seven for a
// 16 KiB record), so each page is paid once per mapping of the ring and the steady traffic goes without.
//
// What this process knows of a ring's pages lives in the ring's RingPages, which the owner of the ring's
// mapping makes and destroys with it (exchange/ring/mapped_rings.h): a ring mapped anew, wherever it
// lies, starts afresh, and unmapping one ring forgets nothing of another. A ring no owner keeps is not
// entered ahead, and its first writes are paid on every append.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/types.h"

namespace lw::exchange {

// `data`/`size`: the ring's data area in this process; [pos, pos + len): ring positions about to be
// touched. Enters the next stretch of pages of a kept ring when the touches come near the end of what was
// entered. Never takes the ring lock (call it before taking it); cheap once the whole area was entered.
void PrefaultRingAhead(u8* data, u32 size, u32 pos, u32 len);

// Pays the first writes of the pages [pos, pos + len) may cover (see above): once per page of a kept
// ring, on every call for any other.
void FirstWritesAhead(u8* data, u32 size, u32 pos, u32 len);

namespace internal {

// Rings smaller than this are never entered ahead, and no owner keeps a state of their pages.
constexpr u32 kRingPrefaultStretch = 256u << 10;

// This process's knowledge of one mapped ring's pages.
class RingPages {
 public:
  // `data`/`size`: the ring's data area (size a power of two, at least kRingPrefaultStretch).
  RingPages(u8* data, u32 size);
  RingPages(const RingPages&) = delete;
  RingPages& operator=(const RingPages&) = delete;

  u8* data() const { return data_; }
  u32 size() const { return size_; }
  // Every page entered: a reader needs no EnterAhead.
  bool entered() const { return entered_.load(std::memory_order_acquire); }
  // Every page entered and every page's first write paid: an appender needs neither call below.
  bool settled() const { return settled_.load(std::memory_order_acquire); }

  // PrefaultRingAhead for this ring. Never waits: a thread already entering pages does the work, and a
  // crash report that reads a ring while this thread was interrupted in here must not hang on it.
  void EnterAhead(u32 pos, u32 len);
  // FirstWritesAhead for this ring.
  void PayFirstWrites(u32 pos, u32 len);

 private:
  void SettleIfDone();

  u8* const data_;
  const u32 size_;
  const u32 pages_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> settled_{false};
  std::atomic<u32> pages_written_{0};  // bits set in written_
  std::mutex enter_lock_;
  u32 next_ = 0;     // the ring position up to which pages were entered (under enter_lock_)
  u64 covered_ = 0;  // bytes entered so far (under enter_lock_)
  bool started_ = false;
  // One bit per page of the data area that this process has written through its view.
  std::unique_ptr<std::atomic<u64>[]> written_;
};

// The first writes of [pos, pos + len) paid without a record of them.
void PayFirstWritesUntracked(u8* data, u32 size, u32 pos, u32 len);

}  // namespace internal
}  // namespace lw::exchange
