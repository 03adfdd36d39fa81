#include "foundation/values/rdatetime_clock.h"

#include <atomic>
#include <chrono>

namespace lw::foundation {

namespace {

i64 RealNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::atomic<RDateTimeClockFn> g_clock{nullptr};

}  // namespace

void SetRDateTimeClock(RDateTimeClockFn fn) { g_clock.store(fn, std::memory_order_relaxed); }

RDateTimeClockFn InstalledRDateTimeClock() { return g_clock.load(std::memory_order_relaxed); }

i64 RDateTimeNowMs() {
  RDateTimeClockFn fn = g_clock.load(std::memory_order_relaxed);
  return fn ? fn() : RealNowMs();
}

}  // namespace lw::foundation
