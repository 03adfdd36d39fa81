#include "platform/named_semaphore.h"

#include <atomic>

#include "platform/futex.h"

namespace plat {

bool BinarySemaphore::Wait(u32 timeout_ms) {
  std::atomic_ref<u32> count(count_);
  const u64 deadline = FutexDeadline(timeout_ms);
  for (;;) {
    u32 expected = 1;
    if (count.compare_exchange_strong(expected, 0, std::memory_order_acquire)) return true;
    // Sleeps only while the count is still 0; a Post in between makes the call return at once.
    if (!FutexWaitUntil(&count_, 0, deadline)) return false;
  }
}

void BinarySemaphore::Post() {
  std::atomic_ref<u32>(count_).store(1, std::memory_order_release);
  FutexWake(&count_, 1);
}


}  // namespace plat
