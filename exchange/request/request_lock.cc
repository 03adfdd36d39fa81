/*
 * Claims a request header for one thread by swapping that thread's ids into the owner word, and
 * frees it by swapping the same value back to 0. Lock tries one swap inline and falls back to
 * LockSlow, while TryLock makes its single attempt here. The outcome is kept in flags_, which
 * Release, UnlockSlow and the destructor read to decide whether the word is theirs to free. Owner
 * changes here go through SwapOwner, so a word that changed meanwhile makes the swap fail instead
 * of being overwritten.
 */
#include "exchange/request/request_lock.h"

#include <cstdlib>
#include <cstring>

#include "exchange/diagnostics/flow_error.h"
#include "exchange/request/request_header.h"
#include "platform/process_alive.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

constexpr u32 kStepMs = 10;
// Reported when the owner word of an ended process is taken back.
constexpr u32 kFlowDeadOwnerCleared = 995170206;

// Casting through u32 keeps a signed id from spreading its sign into the other half: process 5,
// thread 7 gives 0x0000000700000005.
u64 OwnValue() {
  return static_cast<u64>(static_cast<u32>(plat::CurrentProcessId())) |
         static_cast<u64>(static_cast<u32>(plat::CurrentThreadId())) << 32;
}
u32 PidOf(u64 owner) { return static_cast<u32>(owner); }

}  // namespace

// A header at 4 mod 8 passes the alignment test, as 4 + 60 = 64. own_ is fixed here, so the claim
// belongs to the constructing thread.
QueryExchangeRequestLock::QueryExchangeRequestLock(u8* header, const void* root)
    : header_(header),
      root_(root),
      own_(OwnValue()),
      aligned_(header != nullptr && (reinterpret_cast<uintptr_t>(header + request::kOwnerAt) & 7) == 0) {
  static_assert(request::kLockStateAt == 48 && request::kOwnerAt == 60, "the inline fast paths use these");
}

// A found claim is left alone unless SetReleaseWord gave a nonzero value. The state word stays as
// it is; turning 8 or 9 back into 2 takes a Release first.
QueryExchangeRequestLock::~QueryExchangeRequestLock() {
  if (header_ == nullptr) return;
  const bool found_or_not_acquired = (flags_ & kFoundOurs) != 0 || (flags_ & kAcquired) == 0;
  if (found_or_not_acquired && release_word_ == 0) return;
  SwapOwner(own_, 0);
}

u64* QueryExchangeRequestLock::OwnerWord() const {
  return reinterpret_cast<u64*>(header_ + request::kOwnerAt);
}

u32 QueryExchangeRequestLock::State() const {
  return __atomic_load_n(reinterpret_cast<u32*>(header_ + request::kLockStateAt), __ATOMIC_ACQUIRE);
}

bool QueryExchangeRequestLock::SwapOwner(u64 expected, u64 desired) {
  // A misplaced header would make the 64-bit swap tear across a boundary: refuse rather than race.
  if (!aligned_) return false;
  return __atomic_compare_exchange_n(OwnerWord(), &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool QueryExchangeRequestLock::ClearDeadOwner() {
  if ((reinterpret_cast<uintptr_t>(OwnerWord()) & 7) != 0) return false;
  const u64 owner = __atomic_load_n(OwnerWord(), __ATOMIC_ACQUIRE);
  if (owner == 0 || PidOf(owner) == PidOf(own_)) return false;
  if (plat::ProcessIsAlive(static_cast<plat::ProcessId>(PidOf(owner)))) return false;
  // Expecting the exact value read above means that a claim made by someone else since then is not
  // wiped out.
  if (!SwapOwner(owner, 0)) return false;
  ReportFlowPoint(kFlowDeadOwnerCleared);
  return true;
}

// Unlike LockSlow, this does not claim a free word in state 8: there it succeeds only when the
// word already names this process.
i32 QueryExchangeRequestLock::TryLock() {
  if (flags_ != 0) return 1;
  if (header_ == nullptr) return root_ != nullptr ? 1 : 0;
  const u32 state = State();
  if (state == request::kStateClaimable) {
    if (__atomic_load_n(OwnerWord(), __ATOMIC_ACQUIRE) == own_) {
      flags_ |= kFoundOurs;
      return 1;
    }
    if (SwapOwner(0, own_)) {
      flags_ |= kAcquired;
      return 1;
    }
    return 0;
  }
  if (state == request::kStateHeldForProcess || state == request::kStateHeldForOneProcess) {
    if (PidOf(__atomic_load_n(OwnerWord(), __ATOMIC_ACQUIRE)) == PidOf(own_)) {
      flags_ |= kFoundOurs;
      return 1;
    }
  }
  return 0;
}

i32 QueryExchangeRequestLock::LockSlow(i32 timeout_ms, u32 flags) {
  if (header_ == nullptr) return root_ != nullptr ? 1 : 0;
  for (;;) {
    const u32 state = State();
    const u64 owner = __atomic_load_n(OwnerWord(), __ATOMIC_ACQUIRE);
    bool try_claim = false;
    if (state == request::kStateHeldForOneProcess || state == request::kStateHeldForProcess) {
      if (PidOf(owner) == PidOf(own_)) {
        flags_ |= kFoundOurs;
        return 1;
      }
      if (state == request::kStateHeldForOneProcess) return 0;
      if ((flags & kRefuseHeldForProcess) != 0) return 0;
      try_claim = true;
    } else if (state == request::kStateClaimable) {
      try_claim = true;
    }
    if (try_claim) {
      if (owner == own_) {
        flags_ |= kFoundOurs;
        return 1;
      }
      if (SwapOwner(0, own_)) {
        // The state is left at 8 if it was 8; Release turns it into 2.
        flags_ |= kAcquired;
        return 1;
      }
      // A holder that has ended gives the word back; the next round may take it.
      if (ClearDeadOwner()) continue;
    }
    // The time-out used up means not held, root request or not: two servers must never work one request.
    timeout_ms -= static_cast<i32>(kStepMs);
    // Tested after the attempt, so a time-out of 0 still gets one. With 25 the rest goes 15, 5,
    // -5: three attempts and two pauses.
    if (timeout_ms <= 0) return 0;
    plat::SleepMs(kStepMs);
  }
}

void QueryExchangeRequestLock::Release() {
  if ((flags_ & (kFoundOurs | kAcquired)) == 0 || header_ == nullptr) return;
  // Only the claim this object acquired hands the header back: a found claim may belong to another
  // thread's hand-over.
  if ((flags_ & kFoundOurs) == 0) {
    // The state is changed while the owner word is still ours, so no other thread can claim the
    // header halfway through. A state other than 8 or 9 fails both swaps and stays.
    u32* state = reinterpret_cast<u32*>(header_ + request::kLockStateAt);
    for (u32 from : {request::kStateHeldForProcess, request::kStateHeldForOneProcess}) {
      u32 expected = from;
      __atomic_compare_exchange_n(state, &expected, request::kStateClaimable, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE);
    }
    if (SwapOwner(own_, 0)) flags_ = 0;
  }
}

// A found claim returns 1, the same number as a freed word; flags() tells them apart, being 0 only
// after the word was freed.
i32 QueryExchangeRequestLock::UnlockSlow() {
  if (flags_ == 0) return 0;
  if (header_ == nullptr || (flags_ & kFoundOurs) != 0) return static_cast<i32>(flags_);
  if (SwapOwner(own_, 0)) {
    flags_ = 0;
    return 1;
  }
  return 0;
}

}  // namespace lw::exchange
