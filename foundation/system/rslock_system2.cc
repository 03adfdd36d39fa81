#include "foundation/system/rslock_system2.h"

#include <atomic>
#include <cassert>

#include "foundation/system/lock_schedule.h"
#include "foundation/system/rsplatform.h"
#include "platform/process_alive.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

namespace lw::foundation {


u64 RSLockSystem2::CurrentOwnerValue() {
  return static_cast<u64>(plat::CurrentProcessId()) | (static_cast<u64>(plat::CurrentThreadId()) << 32);
}

RSLockSystem2::RSLockSystem2(u64* word, i32 wait) : word_(word), owner_(CurrentOwnerValue()) {
  // A word that is not 8-aligned may cross a cache line (a split lock); such a lock is refused: it is
  // never held (RSLockTidWord is the lock for those words).
  assert((word == nullptr || IsAligned8(word)) && "RSLockSystem2 needs an 8-aligned word");
  if (word_ != nullptr && !IsAligned8(word_)) word_ = nullptr;
  if (wait == 0 || word_ == nullptr) return;
  WaitByLockSchedule([this] { return Attempt(); });
}

RSLockSystem2::~RSLockSystem2() {
  if ((flags_ & kAlreadyOurs) == 0 && (flags_ & kAcquired) != 0) {
    RSPlatform::CompareExchange64(word_, 0, 0, static_cast<u32>(owner_), static_cast<u32>(owner_ >> 32));
  }
  RSPlatformLockFence();
}

bool RSLockSystem2::Attempt() {
  if (std::atomic_ref<u64>(*word_).load(std::memory_order_acquire) == owner_) {
    flags_ |= kAlreadyOurs;
    return true;
  }
  if (RSPlatform::CompareExchange64(word_, static_cast<u32>(owner_), static_cast<u32>(owner_ >> 32), 0, 0)) {
    flags_ |= kAcquired;
    RSPlatformLockFence();
    return true;
  }
  return false;
}

i32 RSLockSystem2::TryLock(i32 tries) {
  if (flags_ != 0) return 1;
  if (word_ == nullptr) return 0;
  if (tries < 1) tries = 1;
  for (i32 i = 0; i < tries; ++i) {
    if (i > 0) LockPauseHint();
    if (Attempt()) return 1;
  }
  return 0;
}

void RSLockSystem2::Unlock() {
  if (flags_ & kAlreadyOurs) {
    flags_ = 0;
    return;
  }
  if (flags_ & kAcquired) {
    flags_ = 0;
    RSPlatform::CompareExchange64(word_, 0, 0, static_cast<u32>(owner_), static_cast<u32>(owner_ >> 32));
  }
  RSPlatformLockFence();
}

i32 RSLockSystem2::ReleaseIfOwnerDead(u32 mode) {
  if (word_ == nullptr) return 0;
  std::atomic_ref<u64> word(*word_);
  if (mode & kForce) {
    flags_ = 0;
    word.store(0, std::memory_order_seq_cst);
    return 2;
  }
  u64 found = word.load(std::memory_order_acquire);
  auto pid = static_cast<plat::ProcessId>(found & 0xFFFFFFFFu);
  if (pid == 0) return 1;
  if (plat::ProcessIsAlive(pid)) return 1;
  // Only the dead owner's value is cleared: should another waiter have cleared it first and a live
  // process taken the lock since, that lock stays.
  if (!word.compare_exchange_strong(found, 0, std::memory_order_seq_cst)) return 1;
  flags_ = 0;
  return 2;
}

}  // namespace lw::foundation
