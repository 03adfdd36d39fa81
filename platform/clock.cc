#include "platform/clock.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace plat {
namespace {

u64 ReadNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
}

WallTime ReadWall(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return WallTime{static_cast<i64>(ts.tv_sec), static_cast<u32>(ts.tv_nsec)};
}

}  // namespace

WallTime SystemClock::WallNow() { return ReadWall(CLOCK_REALTIME); }
u64 SystemClock::MonotonicNs() { return ReadNs(CLOCK_MONOTONIC); }
WallTime SystemClock::WallNowCoarse() { return ReadWall(CLOCK_REALTIME_COARSE); }
u64 SystemClock::MonotonicCoarseNs() { return ReadNs(CLOCK_MONOTONIC_COARSE); }

void SystemClock::SleepMs(u32 ms) {
  timespec req{};
  req.tv_sec = static_cast<time_t>(ms / 1000);
  req.tv_nsec = static_cast<decltype(req.tv_nsec)>(ms % 1000) * 1000000;
  // A relative sleep restarted after a signal continues with the time that was left.
  timespec left{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &left) == EINTR) req = left;
}

void SystemClock::RandomBytes(std::span<u8> out) {
  u8* p = out.data();
  size_t len = out.size();
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel generator does not fail once seeded; should it ever, never hand out predictable bytes
      // silently.
      std::abort();
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

namespace {

// Never destroyed: threads that run on through the end of the process (detached service threads) still
// sleep and read the time while static objects are destroyed.
union EverlastingSystemClock {
  SystemClock clock;
  constexpr EverlastingSystemClock() : clock() {}
  ~EverlastingSystemClock() {}
};

constinit EverlastingSystemClock g_everlasting;
SystemClock& g_system_clock = g_everlasting.clock;
constinit std::atomic<Clock*> g_clock{&g_everlasting.clock};

}  // namespace

Clock& RealClock() { return g_system_clock; }
Clock& CurrentClock() { return *g_clock.load(std::memory_order_acquire); }

ScopedClockOverride::ScopedClockOverride(Clock& clock)
    : previous_(g_clock.exchange(&clock, std::memory_order_acq_rel)), installed_(&clock) {}

ScopedClockOverride::~ScopedClockOverride() {
  // Only the override that is still in place restores; one ended out of order leaves the newer clock.
  Clock* expected = installed_;
  g_clock.compare_exchange_strong(expected, previous_, std::memory_order_acq_rel);
}

WallTime WallClockNow() { return CurrentClock().WallNow(); }
i64 WallClockMs() { return WallClockNow().Milliseconds(); }
i64 WallClockSeconds() { return WallClockNow().seconds; }
namespace {

// The system clock read straight, not through the virtual call: the exchange reads the time several
// times on each request, and a test's clock is the rare case.
inline u64 InstalledMonotonicNs() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  if (clock == &g_everlasting.clock) [[likely]] return ReadNs(CLOCK_MONOTONIC);
  return clock->MonotonicNs();
}

}  // namespace

u64 MonotonicNs() { return InstalledMonotonicNs(); }
u32 TickCountMs() { return static_cast<u32>(InstalledMonotonicNs() / 1000000u); }

u32 CoarseTickMs() {
  Clock* clock = g_clock.load(std::memory_order_acquire);
  if (clock != &g_system_clock) return static_cast<u32>(clock->MonotonicCoarseNs() / 1000000u);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // The same value as the nanoseconds divided, without the 64-bit sum.
  return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000u + static_cast<u32>(ts.tv_nsec) / 1000000u);
}
void SleepMs(u32 ms) { CurrentClock().SleepMs(ms); }

void WaitAtMost(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                MonotonicClock::duration left) {
  condition.wait_for(lock, left);
}

void WaitAtMost(std::condition_variable_any& condition, std::unique_lock<std::timed_mutex>& lock,
                MonotonicClock::duration left) {
  condition.wait_for(lock, left);
}

bool LockWithin(std::timed_mutex& mutex, u32 ms) { return mutex.try_lock_for(std::chrono::milliseconds(ms)); }
void RandomBytes(std::span<u8> out) { CurrentClock().RandomBytes(out); }

u32 RandomU32() {
  u8 b[4];
  RandomBytes(b);
  u32 v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

u64 RandomU64() {
  u8 b[8];
  RandomBytes(b);
  u64 v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

}  // namespace plat
