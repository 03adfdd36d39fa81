// QueryExchangeRequestLock: a thread's claim on a request header, held through the header's 64-bit
// owner word (process id low, thread id high; 0 = free) while the header's state word says 2
// (claimable). States 8 (held for a process, which may use it) and 9 (held for one process only) are set
// by processes that hand requests over; this side only turns them back into 2 on release.
//
// The owner word is changed only by 64-bit compare-and-swap, so any thread of the machine may contend;
// the header must therefore put its owner word on an 8-byte boundary (AllocateRequestHeader does). An
// owner that ended while holding the word is cleared after a failed round. The lock object belongs to
// one thread; it is reference-counted because a request descriptor and the task made from it share it.
#pragma once

#include <atomic>

#include "exchange/request/request_memory.h"
#include "platform/types.h"

namespace lw::exchange {

class QueryExchangeRequestLock {
 public:
  enum Flag : u32 {
    kFoundOurs = 1,  // the word was already held by this thread (or the state said this process)
    kAcquired = 2,   // this object set the word
  };
  // Lock() flags argument: refuse state 8 held by another process at once.
  static constexpr u32 kRefuseHeldForProcess = 1;

  // `header`: the request header (or null); `root`: the root request (only its presence matters: a lock
  // without a header counts as held when there is one).
  QueryExchangeRequestLock(u8* header, const void* root);
  ~QueryExchangeRequestLock();
  QueryExchangeRequestLock(const QueryExchangeRequestLock&) = delete;
  QueryExchangeRequestLock& operator=(const QueryExchangeRequestLock&) = delete;

  // 1 when held, 0 when not (one attempt).
  i32 TryLock();
  // Tries in 10 ms steps until `timeout_ms` is used up: 1 when held, 0 when refused or timed out.
  // The free claimable header is taken inline: one load and one swap.
  i32 Lock(i32 timeout_ms, u32 flags) {
    if (header_ != nullptr && aligned_ &&
        __atomic_load_n(reinterpret_cast<const u32*>(header_ + 48), __ATOMIC_ACQUIRE) == 2) {
      u64 expected = 0;
      if (__atomic_compare_exchange_n(reinterpret_cast<u64*>(header_ + 60), &expected, own_, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        flags_ |= kAcquired;
        return 1;
      }
    }
    return LockSlow(timeout_ms, flags);
  }
  i32 IsHeld() const { return (flags_ & (kFoundOurs | kAcquired)) != 0 ? 1 : 0; }
  // Gives the claim back: states 8/9 become 2 (only for a claim this object acquired), the owner word is
  // freed when this object set it.
  void Release();
  // 0 when nothing is held; the flags unchanged without a header or for a claim found already ours; else
  // whether the owner word was freed.
  i32 Unlock() {
    if (flags_ == kAcquired && aligned_) {
      u64 expected = own_;
      if (__atomic_compare_exchange_n(reinterpret_cast<u64*>(header_ + 60), &expected, 0, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_RELAXED)) {
        flags_ = 0;
        return 1;
      }
      return 0;
    }
    return UnlockSlow();
  }
  // The destructor frees the word also for a found claim once this is set.
  void SetReleaseWord(u32 value) { release_word_ = value; }

  u32 flags() const { return flags_; }
  u64 owner_value() const { return own_; }

  // Shared ownership: the object is deleted when the last reference goes.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseRef() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  i32 LockSlow(i32 timeout_ms, u32 flags);
  i32 UnlockSlow();
  u64* OwnerWord() const;
  u32 State() const;
  bool SwapOwner(u64 expected, u64 desired);
  // Frees the word of an owner process that has ended; true when it did.
  bool ClearDeadOwner();

  u8* header_;
  const void* root_;
  u64 own_;
  u32 flags_ = 0;
  u32 release_word_ = 0;
  bool aligned_ = false;  // the owner word is 8-aligned (64-bit swaps allowed)
  std::atomic<u32> refs_{1};
};

}  // namespace lw::exchange
