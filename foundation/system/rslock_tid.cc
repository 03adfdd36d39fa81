#include "foundation/system/rslock_tid.h"

#include <atomic>
#include <cassert>

#include "foundation/system/lock_schedule.h"
#include "foundation/system/rsplatform.h"
#include "platform/process_alive.h"
#include "platform/thread_id.h"

namespace lw::foundation {
namespace {

std::atomic_ref<u32> Half(u32* p) { return std::atomic_ref<u32>(*p); }

// The waiting constructor's wait, out of line: most locks are made without it (wait 0, then TryLock),
// and their constructor then needs no frame for the schedule.
template <typename Attempt>
[[gnu::noinline]] void WaitForWord(Attempt attempt) {
  WaitByLockSchedule(attempt);
}

}  // namespace

RSLockTidWord::RSLockTidWord(void* word, i32 wait) : RSLockTidWord(word, wait, Fence::kPlatform) {}

RSLockTidWord::RSLockTidWord(void* word, i32 wait, Fence fence) : fence_(fence) {
  const bool aligned = (reinterpret_cast<uintptr_t>(word) & 3u) == 0;
  assert((word == nullptr || aligned) && "RSLockTidWord needs a 4-aligned word");
  // The thread id is read last, so that a lock made without waiting keeps nothing across the call.
  if (word != nullptr && aligned) {
    tid_half_ = static_cast<u32*>(word);
    pid_half_ = tid_half_ + 1;
  }
  tid_ = plat::CurrentThreadId();
  if (wait != 0 && tid_half_ != nullptr) WaitForWord([this] { return Attempt(); });
}

bool RSLockTidWord::Attempt() {
  std::atomic_ref<u32> owner = Half(tid_half_);
  u32 found = owner.load(std::memory_order_acquire);
  if (found == tid_) {
    already_ours_ = true;
    return true;
  }
  if (found != 0) return false;
  if (!owner.compare_exchange_strong(found, tid_, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    return false;
  }
  acquired_ = true;
  Half(pid_half_).store(plat::CurrentProcessId(), std::memory_order_release);
  LockFence();
  return true;
}

void RSLockTidWord::LockFence() const {
  if (fence_ == Fence::kPlatform) {
    RSPlatformLockFence();
    return;
  }
#if defined(__x86_64__)
  // What the compiler emits for a sequentially consistent fence, spelt out so that the thread
  // sanitizer's tree (which does not model fences and warns on one) builds it alike.
  __asm__ __volatile__("lock orl $0, (%%rsp)" ::: "memory", "cc");
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

i32 RSLockTidWord::TryLock(i32 tries) {
  if (IsHeld()) return 1;
  if (tid_half_ == nullptr) return 0;
  if (tries < 1) tries = 1;
  for (i32 i = 0; i < tries; ++i) {
    if (i > 0) LockPauseHint();
    if (Attempt()) return 1;
  }
  return 0;
}

void RSLockTidWord::Unlock() {
  if (already_ours_) {
    already_ours_ = false;
    return;
  }
  if (!acquired_) return;
  acquired_ = false;
  LockFence();
  Half(pid_half_).store(0, std::memory_order_relaxed);
  u32 expected = tid_;
  Half(tid_half_).compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
}

i32 RSLockTidWord::ReleaseIfOwnerDead() {
  if (tid_half_ == nullptr) return 0;
  u32 found = Half(tid_half_).load(std::memory_order_acquire);
  if (found == 0 || plat::ProcessIsAlive(found)) return 1;
  if (!Half(tid_half_).compare_exchange_strong(found, 0, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    return 1;
  }
  return 2;
}

u32 RSLockTidWord::OwnerThread(const void* word) {
  return std::atomic_ref<u32>(*static_cast<u32*>(const_cast<void*>(word))).load(std::memory_order_acquire);
}

u32 RSLockTidWord::OwnerProcess(const void* word) {
  return std::atomic_ref<u32>(*(static_cast<u32*>(const_cast<void*>(word)) + 1)).load(std::memory_order_acquire);
}

}  // namespace lw::foundation
