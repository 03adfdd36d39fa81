#include "platform/named_semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/sleep_hook.h"

namespace plat {
namespace {

void FutexWait(u32* addr, u32 expected, const timespec* relative) {
  ::syscall(SYS_futex, addr, FUTEX_WAIT, expected, relative, nullptr, 0);
}

void FutexWake(u32* addr, int count) { ::syscall(SYS_futex, addr, FUTEX_WAKE, count, nullptr, nullptr, 0); }

}  // namespace

bool BinarySemaphore::Wait(u32 timeout_ms) {
  std::atomic_ref<u32> count(count_);
  const u64 deadline = timeout_ms == kInfinite ? 0 : MonotonicNs() + static_cast<u64>(timeout_ms) * 1000000u;
  for (;;) {
    u32 expected = 1;
    if (count.compare_exchange_strong(expected, 0, std::memory_order_acquire)) return true;
    timespec rel{};
    const timespec* rel_ptr = nullptr;
    if (timeout_ms != kInfinite) {
      u64 now = MonotonicNs();
      if (now >= deadline) return false;
      u64 left = deadline - now;
      rel.tv_sec = static_cast<time_t>(left / 1000000000u);
      rel.tv_nsec = static_cast<decltype(rel.tv_nsec)>(left % 1000000000u);
      rel_ptr = &rel;
    }
    // Sleeps only while the count is still 0; a Post in between makes the call return at once.
    FutexWait(&count_, 0, rel_ptr);
  }
}

void BinarySemaphore::Post() {
  std::atomic_ref<u32>(count_).store(1, std::memory_order_release);
  FutexWake(&count_, 1);
}

u32 BinarySemaphore::count() const {
  return std::atomic_ref<const u32>(count_).load(std::memory_order_acquire);
}

}  // namespace plat
