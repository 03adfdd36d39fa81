// Evidence that another thread or process is parked, for concurrency tests: instead of sleeping and
// hoping the other side got there, a test waits until the kernel shows it asleep in the wait it should
// be in. A broken primitive that never waits is then caught, where a sleep would let it pass.
#pragma once

#include "platform/thread_id.h"
#include "platform/types.h"

namespace plat::test_support {

// Waits up to `timeout_ms` until thread `tid` of process `pid` sleeps in a futex wait on `word` (its
// address in that process; null: any word, for a primitive that hides its word, or a wait on several words). True when seen; false
// on time-out or when the thread has ended.
bool WaitUntilParkedInFutex(ProcessId pid, ThreadId tid, const void* word, u32 timeout_ms);

// As above, for a test that wakes the thread and waits for its next wait: a wake just sent may not
// have reached the thread yet, so the wait it was seen in last must not count again. `*sleeps` is the
// thread's count of sleeps when it was last seen parked (0 before the first look); a wait counts only
// once the count has grown past it, and on success `*sleeps` holds the count for the wait seen now.
bool WaitUntilParkedAgainInFutex(ProcessId pid, ThreadId tid, const void* word, u64* sleeps, u32 timeout_ms);

}  // namespace plat::test_support
