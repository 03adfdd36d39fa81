// How the tests reach inside the platform library. The functions are defined in the library itself;
// nothing of the product calls them.
#pragma once

#include "platform/named_event.h"
#include "platform/thread_start.h"

namespace plat::testing {

// A routine every thread started through Thread runs first (null: none), for tests of the threads'
// crash reports.
void SetThreadStartHook(ThreadStartHook hook);

// Makes every "Global\" shared-memory name fail as if the process had no right to the global namespace.
void SetGlobalNamespaceRefused(bool refused);

// Waits on several named events take the road of kernels without the multi-word wait (slices on one
// word) while set; once such a kernel has said so, they keep to it whatever is set here.
void SetSlicedWaitAny(bool sliced);

}  // namespace plat::testing

namespace plat {

class NamedEventTestAccess {
 public:
  // The word waiters sleep on, for tests that must see a waiter parked; null for a closed event.
  static const void* WaitWord(const NamedEvent& event) {
    return event.block_ != nullptr ? &event.block_->generation : nullptr;
  }
  // The tick a look on the event stands until (0: none, or a closed event).
  static u32 LookUntil(const NamedEvent& event) {
    return event.block_ != nullptr ? __atomic_load_n(&event.block_->look_until, __ATOMIC_RELAXED) : 0;
  }
};

}  // namespace plat
