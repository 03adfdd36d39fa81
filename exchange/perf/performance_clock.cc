#include "exchange/perf/performance_clock.h"

#include <atomic>
#include <ctime>

namespace lw::exchange {

namespace {

std::atomic<u64 (*)()> g_counter{nullptr};
std::atomic<u32 (*)()> g_tick_count{nullptr};
std::atomic<i64 (*)()> g_time_now_ms{nullptr};

}  // namespace

u64 PerformanceCounterNow() {
  if (auto hook = g_counter.load(std::memory_order_relaxed)) [[unlikely]] return hook();
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * kPerformanceFrequency + static_cast<u64>(ts.tv_nsec);
}

u32 PerformanceTickCount() {
  if (auto hook = g_tick_count.load(std::memory_order_relaxed)) [[unlikely]] return hook();
  // The coarse clock is what the millisecond tick count of the design measured with: a few
  // nanoseconds to read, at the resolution of the scheduler tick.
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u64>(ts.tv_nsec) / 1000000u);
}

i64 PerformanceTimeNowMs() {
  if (auto hook = g_time_now_ms.load(std::memory_order_relaxed)) [[unlikely]] return hook();
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<i64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

i64 PerformanceTimeNow() {
  const i64 ms = PerformanceTimeNowMs();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

void SetPerformanceClocksForTesting(const PerformanceClocks* clocks) {
  g_counter.store(clocks ? clocks->counter : nullptr, std::memory_order_relaxed);
  g_tick_count.store(clocks ? clocks->tickCount : nullptr, std::memory_order_relaxed);
  g_time_now_ms.store(clocks ? clocks->timeNowMs : nullptr, std::memory_order_relaxed);
}

}  // namespace lw::exchange
