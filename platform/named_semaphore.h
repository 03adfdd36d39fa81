// A semaphore with one count (initial 1, maximum 1) on a futex word, usable between threads of one
// process or, placed in shared memory, between processes. Releasing a free semaphore keeps the count at
// 1, as a maximum count of 1 asks; waits are measured on the monotonic clock.
#pragma once

#include "platform/futex.h"
#include "platform/types.h"

namespace plat {

class BinarySemaphore {
 public:
  static constexpr u32 kInfinite = kFutexInfinite;

  explicit BinarySemaphore(u32 initial = 1) : count_(initial != 0 ? 1 : 0) {}
  BinarySemaphore(const BinarySemaphore&) = delete;
  BinarySemaphore& operator=(const BinarySemaphore&) = delete;

  // Takes the count, waiting up to `timeout_ms` (kInfinite: no limit). True when taken.
  bool Wait(u32 timeout_ms);
  // Gives the count back (at most 1) and wakes one waiter.
  void Post();

 private:
  alignas(4) u32 count_;
};

}  // namespace plat
