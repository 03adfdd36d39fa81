// An event on a futex word, usable between threads and, placed in shared memory, between processes.
// Auto-reset: a Set releases one waiter and is consumed by it. Manual-reset: stays set until Reset.
#pragma once

#include <memory>

#include "platform/futex.h"
#include "platform/types.h"

namespace plat {

class FutexEvent {
 public:
  static constexpr u32 kInfinite = kFutexInfinite;

  explicit FutexEvent(bool manual_reset = false, bool initially_set = false)
      : state_(initially_set ? 1u : 0u), manual_(manual_reset ? 1u : 0u) {}
  FutexEvent(const FutexEvent&) = delete;
  FutexEvent& operator=(const FutexEvent&) = delete;

  void Set();
  void Reset();
  // Waits up to `timeout_ms` for the event; true when it was (and, auto-reset, is now consumed).
  bool Wait(u32 timeout_ms);
  bool IsSet() const;

 private:
  alignas(4) u32 state_;
  u32 manual_;
};

// Ends a shared event and unmaps its memory (in this process; a forked child keeps its own mapping).
struct SharedEventDeleter {
  void operator()(FutexEvent* event) const;
};
using SharedEventPtr = std::unique_ptr<FutexEvent, SharedEventDeleter>;

// A new unnamed auto-reset event, not set, in memory that forked children share; null on failure.
SharedEventPtr CreateSharedEvent();

}  // namespace plat
