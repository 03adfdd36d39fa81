#include "platform/named_event.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <new>

#include "platform/sleep_hook.h"

namespace plat {
namespace {

void FutexWait(u32* addr, u32 expected, const timespec* relative) {
  ::syscall(SYS_futex, addr, FUTEX_WAIT, expected, relative, nullptr, 0);
}

void FutexWake(u32* addr, int count) { ::syscall(SYS_futex, addr, FUTEX_WAKE, count, nullptr, nullptr, 0); }

}  // namespace

void FutexEvent::Set() {
  std::atomic_ref<u32>(state_).store(1, std::memory_order_release);
  FutexWake(&state_, manual_ ? INT32_MAX : 1);
}

void FutexEvent::Reset() { std::atomic_ref<u32>(state_).store(0, std::memory_order_release); }

bool FutexEvent::IsSet() const { return std::atomic_ref<const u32>(state_).load(std::memory_order_acquire) == 1; }

bool FutexEvent::Wait(u32 timeout_ms) {
  std::atomic_ref<u32> state(state_);
  const u64 deadline = timeout_ms == kInfinite ? 0 : MonotonicNs() + static_cast<u64>(timeout_ms) * 1000000u;
  for (;;) {
    if (manual_) {
      if (state.load(std::memory_order_acquire) == 1) return true;
    } else {
      u32 expected = 1;
      if (state.compare_exchange_strong(expected, 0, std::memory_order_acquire)) return true;
    }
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
    FutexWait(&state_, 0, rel_ptr);
  }
}

FutexEvent* CreateSharedEvent() {
  void* p = ::mmap(nullptr, sizeof(FutexEvent), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new (p) FutexEvent(false, false);
}

void DestroySharedEvent(FutexEvent* event) {
  if (event == nullptr) return;
  event->~FutexEvent();
  ::munmap(event, sizeof(FutexEvent));
}

}  // namespace plat
