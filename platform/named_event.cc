/*
 * Implements the futex event on one state word, 1 for set and 0 for not set. Set stores 1 before
 * it wakes, and Wait checks the word again after each wake-up. CreateSharedEvent builds such an
 * event in a shared mapping, which its deleter unmaps.
 */
#include "platform/named_event.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

#include "platform/futex.h"

namespace plat {

void FutexEvent::Set() {
  std::atomic_ref<u32>(state_).store(1, std::memory_order_release);
  FutexWake(&state_, manual_ ? INT32_MAX : 1);
}

void FutexEvent::Reset() { std::atomic_ref<u32>(state_).store(0, std::memory_order_release); }

bool FutexEvent::IsSet() const { return std::atomic_ref<const u32>(state_).load(std::memory_order_acquire) == 1; }

bool FutexEvent::Wait(u32 timeout_ms) {
  std::atomic_ref<u32> state(state_);
  const u64 deadline = FutexDeadline(timeout_ms);
  for (;;) {
    if (manual_) {
      if (state.load(std::memory_order_acquire) == 1) return true;
    } else {
      u32 expected = 1;
      // When several waiters see 1, one swaps it to 0 and returns; the others sleep again, still
      // bound by the deadline computed once above.
      if (state.compare_exchange_strong(expected, 0, std::memory_order_acquire)) return true;
    }
    if (!FutexWaitUntil(&state_, 0, deadline)) return false;
  }
}

SharedEventPtr CreateSharedEvent() {
  void* p = ::mmap(nullptr, sizeof(FutexEvent), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return SharedEventPtr(new (p) FutexEvent(false, false));
}

void SharedEventDeleter::operator()(FutexEvent* event) const {
  if (event == nullptr) return;
  event->~FutexEvent();
  ::munmap(event, sizeof(FutexEvent));
}

}  // namespace plat
