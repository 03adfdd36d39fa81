// The one seam of time, sleeping and randomness. Everything in the libraries that asks for "now", waits,
// or draws random bytes goes through the process's Clock: the real one by default, or one a test installs
// with a ScopedClockOverride (platform/testing/fake_clock.h has the usual one). Subsystems that need a
// clock of their own shape (local time, a tick count, a performance counter) derive it from the free
// functions below, never from a second replaceable clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>

#include "platform/types.h"

namespace plat {

// A moment of the calendar clock: UTC since 1970-01-01 00:00:00.
struct WallTime {
  i64 seconds = 0;
  u32 nanoseconds = 0;  // 0 .. 999,999,999
  i64 Milliseconds() const { return seconds * 1000 + static_cast<i64>(nanoseconds / 1000000u); }
  auto operator<=>(const WallTime&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The calendar clock (it may jump) and the monotonic clock (it never goes back).
  virtual WallTime WallNow() = 0;
  virtual u64 MonotonicNs() = 0;
  // Cheaper readings at the resolution of the scheduler tick, for hot counters; by default the fine ones.
  virtual WallTime WallNowCoarse() { return WallNow(); }
  virtual u64 MonotonicCoarseNs() { return MonotonicNs(); }
  // Waits `ms` milliseconds of the monotonic clock.
  virtual void SleepMs(u32 ms) = 0;
  // Fills `out` with random bytes. The real clock reads the kernel's generator, so the bytes are fit for
  // keys and codes; it never returns without having filled them.
  virtual void RandomBytes(std::span<u8> out) = 0;
};

// The clock of the real system: CLOCK_REALTIME, CLOCK_MONOTONIC (and their coarse forms),
// clock_nanosleep and getrandom. A program or test that wants real time but pauses of its own derives
// from it.
class SystemClock : public Clock {
 public:
  WallTime WallNow() override;
  u64 MonotonicNs() override;
  WallTime WallNowCoarse() override;
  u64 MonotonicCoarseNs() override;
  void SleepMs(u32 ms) override;
  void RandomBytes(std::span<u8> out) override;
};

// The process's instance of the real clock.
Clock& RealClock();
// The clock now installed for the process (the real one unless a test installed another).
Clock& CurrentClock();

// Installs `clock` for the whole process while it lives and restores the one before on destruction.
// Installing is atomic, so readers on other threads see either clock; overrides must end in the reverse
// order of their start, and the clock must outlive the override.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(Clock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  Clock* previous_;
  Clock* installed_;
};

// The free functions everyone calls; each reads the installed clock.
WallTime WallClockNow();
i64 WallClockMs();      // milliseconds since 1970, UTC
i64 WallClockSeconds();  // seconds since 1970, UTC (what time(nullptr) gives)
u64 MonotonicNs();
// Milliseconds of the monotonic clock, truncated to 32 bits (wraps after about 49 days).
u32 TickCountMs();
// Milliseconds of the coarse monotonic clock, truncated to 32 bits: what hot counters stamp their runs
// with. With the real clock installed it is read without the call through the clock object.
u32 CoarseTickMs();
void SleepMs(u32 ms);
void RandomBytes(std::span<u8> out);
u32 RandomU32();
u64 RandomU64();

// The installed clock's monotonic reading as a std::chrono clock, for code that keeps its deadlines as
// time points and waits with poll or the like. Its time points are std::chrono::steady_clock's (with the
// real clock they are the same moments); a condition variable waits by the real clock, so code that waits
// on one computes the time left from now() and waits for that.
struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return time_point(duration(static_cast<rep>(MonotonicNs()))); }
};

// The timed waits of the process, each for at most `left` of real time (a notification or a spurious
// wake-up may end it sooner). Defined in platform/clock.cc, the one file whose object code waits with a
// time-out (scripts/check-layers finds any other by the symbols it calls): a condition variable or a
// lock waited for anywhere else goes through these or through WaitUntil below.
void WaitAtMost(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                MonotonicClock::duration left);
void WaitAtMost(std::condition_variable_any& condition, std::unique_lock<std::timed_mutex>& lock,
                MonotonicClock::duration left);
// Takes `mutex` when it can be had within `ms` milliseconds of real time; false when it could not.
bool LockWithin(std::timed_mutex& mutex, u32 ms);

// Waits on the condition variable `condition` (with `lock` held) until `ready()` or until the installed
// clock reaches `until`; returns ready() as last seen. Each wait is for the time left by the installed
// clock, so a test clock that stands still never ends the wait by itself.
template <typename Condition, typename Lock, typename Ready>
bool WaitUntil(Condition& condition, Lock& lock, MonotonicClock::time_point until, Ready ready) {
  while (!ready()) {
    const MonotonicClock::duration left = until - MonotonicClock::now();
    if (left <= MonotonicClock::duration::zero()) return false;
    WaitAtMost(condition, lock, left);
  }
  return true;
}

// WaitUntil for `ms` milliseconds of the installed clock from now.
template <typename Condition, typename Lock, typename Ready>
bool WaitFor(Condition& condition, Lock& lock, u32 ms, Ready ready) {
  return WaitUntil(condition, lock, MonotonicClock::now() + std::chrono::milliseconds(ms), ready);
}

}  // namespace plat
