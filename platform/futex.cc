#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include "platform/sleep_hook.h"

namespace plat {

u64 FutexDeadline(u32 timeout_ms) {
  return timeout_ms == kFutexInfinite ? 0 : MonotonicNs() + static_cast<u64>(timeout_ms) * 1000000u;
}

bool FutexWaitUntil(u32* addr, u32 expected, u64 deadline_ns) {
  timespec rel{};
  const timespec* rel_ptr = nullptr;
  if (deadline_ns != 0) {
    const u64 now = MonotonicNs();
    if (now >= deadline_ns) return false;
    const u64 left = deadline_ns - now;
    rel.tv_sec = static_cast<time_t>(left / 1000000000u);
    rel.tv_nsec = static_cast<decltype(rel.tv_nsec)>(left % 1000000000u);
    rel_ptr = &rel;
  }
  ::syscall(SYS_futex, addr, FUTEX_WAIT, expected, rel_ptr, nullptr, 0);
  return true;
}

void FutexWake(u32* addr, int count) { ::syscall(SYS_futex, addr, FUTEX_WAKE, count, nullptr, nullptr, 0); }

}  // namespace plat
