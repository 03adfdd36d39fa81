// A clock for tests: time stands still until the test moves it, sleeping takes no real time (it moves
// both clocks on and is recorded), and random bytes come from a seeded generator, so that a run repeats.
// Constructing one installs it for the whole process; destroying it restores the clock before. A child
// forked under it draws random bytes of its own (the process id is mixed into the seed), so that
// siblings do not pick the same names.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace plat::test_support {

class FakeClock : public Clock {
 public:
  // 2023-11-14 22:13:20 UTC; the monotonic clock starts at 1000 s, well clear of zero.
  static constexpr WallTime kDefaultWall{1700000000, 0};
  static constexpr u64 kDefaultMonotonicNs = 1000000000000;

  FakeClock() : FakeClock(kDefaultWall) {}
  explicit FakeClock(WallTime wall, u64 monotonic_ns = kDefaultMonotonicNs, u64 seed = 1);

  WallTime WallNow() override;
  u64 MonotonicNs() override;
  void SleepMs(u32 ms) override;
  void RandomBytes(std::span<u8> out) override;

  void SetWall(WallTime wall);
  void SetWallMs(i64 ms_since_1970);
  void SetMonotonicNs(u64 ns);
  // Moves both clocks on.
  void AdvanceNs(u64 ns);
  void AdvanceMs(u64 ms) { AdvanceNs(ms * 1000000u); }
  void Reseed(u64 seed);

  // The sleeps asked for since the start (or the last ClearSleeps), in order.
  std::vector<u32> Sleeps() const;
  size_t SleepCount() const;
  u64 SleptMs() const;
  void ClearSleeps();
  // Runs `action` on each sleep, after the clocks moved on and the sleep was recorded, on the sleeping
  // thread and without the clock's lock (it may read the clock). For a test that acts while the code
  // under test waits, or that makes a wait really take time (test_support::StandInForProductSleep).
  void OnSleep(std::function<void(u32 ms)> action);

 private:
  mutable std::mutex lock_;
  WallTime wall_;
  u64 monotonic_ns_;
  u64 random_state_;
  i32 random_pid_;
  std::vector<u32> sleeps_;
  u64 slept_ms_ = 0;
  std::function<void(u32)> on_sleep_;
  ScopedClockOverride installed_{*this};  // last: the clock is whole before anyone can read it
};

// The real clock, except that the product's sleeps run `sleep` instead (on the sleeping thread): for a
// test whose time-outs must stay real while it chooses how long each pause really takes, or skips it.
// Installed for the process while it lives. A test may derive from it to move the clocks' readings too.
class RealTimeClock : public SystemClock {
 public:
  explicit RealTimeClock(std::function<void(u32 ms)> sleep) : sleep_(std::move(sleep)) {}
  void SleepMs(u32 ms) override { sleep_(ms); }

 private:
  std::function<void(u32)> sleep_;
  ScopedClockOverride installed_{*this};
};

}  // namespace plat::test_support
