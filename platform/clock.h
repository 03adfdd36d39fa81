// Sleeping and the monotonic clock, with a replaceable sleep so that tests can count and skip the waits
// (lock retries, the two-second pause of a crash report) instead of spending real time on them.
#pragma once

#include "platform/types.h"

namespace plat {

using SleepFn = void (*)(u32 ms);

// Sleeps `ms` milliseconds on the monotonic clock, or calls the installed hook instead.
void SleepMs(u32 ms);

// Installs a replacement for SleepMs (nullptr restores the real sleep); returns the previous hook.
SleepFn SetSleepHook(SleepFn hook);

// Milliseconds of the monotonic clock, truncated to 32 bits (wraps after about 49 days).
u32 TickCountMs();
// Nanoseconds of the monotonic clock.
u64 MonotonicNs();

}  // namespace plat
