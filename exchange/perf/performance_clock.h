// The clocks of the performance timers and counters, each replaceable so that tests can script exact
// tick values instead of measuring real time. Every function may run on any thread; the replacements
// are meant to be installed before the threads that read them start.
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

struct PerformanceClocks {
  u64 (*counter)() = nullptr;
  u32 (*tickCount)() = nullptr;
  i64 (*timeNowMs)() = nullptr;
};
// Replaces the clocks whose members are set; null restores the real ones.
void SetPerformanceClocksForTesting(const PerformanceClocks* clocks);

}  // namespace lw::exchange
