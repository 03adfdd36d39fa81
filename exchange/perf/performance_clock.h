// The clocks of the performance timers and counters, read from the process clock (platform/clock.h), so
// that tests script exact tick values with a test clock instead of measuring real time. Every function
// may run on any thread.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// Ticks of the high-resolution counter: nanoseconds of the monotonic clock (frequency 1,000,000,000).
constexpr u64 kPerformanceFrequency = 1000000000;
u64 PerformanceCounterNow();
// Milliseconds of the coarse monotonic clock, wrapping at 32 bits.
u32 PerformanceTickCount();
// Calendar time: seconds and milliseconds since 1970.
i64 PerformanceTimeNow();
i64 PerformanceTimeNowMs();

}  // namespace lw::exchange
