#include "exchange/perf/performance_clock.h"

#include "platform/clock.h"

namespace lw::exchange {

u64 PerformanceCounterNow() { return plat::CurrentClock().MonotonicNs(); }

u32 PerformanceTickCount() {
  // The coarse clock is what the millisecond tick count of the design measured with: a few
  // nanoseconds to read, at the resolution of the scheduler tick.
  return plat::CoarseTickMs();
}

i64 PerformanceTimeNowMs() { return plat::CurrentClock().WallNowCoarse().Milliseconds(); }

i64 PerformanceTimeNow() {
  const i64 ms = PerformanceTimeNowMs();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

}  // namespace lw::exchange
