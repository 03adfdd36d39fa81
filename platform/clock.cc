#include "platform/sleep_hook.h"

#include <cerrno>
#include <ctime>

#include <atomic>

namespace plat {
namespace {
std::atomic<SleepFn> g_sleep_hook{nullptr};
}  // namespace

void SleepMs(u32 ms) {
  if (SleepFn hook = g_sleep_hook.load(std::memory_order_acquire)) {
    hook(ms);
    return;
  }
  timespec req{};
  req.tv_sec = static_cast<time_t>(ms / 1000);
  req.tv_nsec = static_cast<decltype(req.tv_nsec)>(ms % 1000) * 1000000;
  // A relative sleep restarted after a signal continues with the time that was left.
  timespec left{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &left) == EINTR) req = left;
}

SleepFn SetSleepHook(SleepFn hook) { return g_sleep_hook.exchange(hook, std::memory_order_acq_rel); }

u64 MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
}

u32 TickCountMs() { return static_cast<u32>(MonotonicNs() / 1000000u); }

}  // namespace plat
