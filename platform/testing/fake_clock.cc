/*
 * Holds a wall time, a monotonic count and a random generator state as plain values behind one
 * mutex, and changes them only inside method calls. SleepMs and AdvanceNs move both clocks by the
 * same amount, while SetWall and SetMonotonicNs move one alone, so that a test can make the two
 * disagree. SleepMs also logs its argument and then runs the hook.
 */
#include "platform/testing/fake_clock.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace plat::test_support {
namespace {

constexpr u64 kNsPerSecond = 1000000000;

// Carries whole seconds over: 1 s 900000000 ns plus 200000000 ns totals 1100000000 ns, which gives
// 2 s 100000000 ns.
WallTime Add(WallTime t, u64 ns) {
  const u64 total = t.nanoseconds + ns;
  return WallTime{t.seconds + static_cast<i64>(total / kNsPerSecond), static_cast<u32>(total % kNsPerSecond)};
}

// splitmix64: every seed, zero included, gives a full-period sequence.
u64 NextRandom(u64* state) {
  u64 z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

FakeClock::FakeClock(WallTime wall, u64 monotonic_ns, u64 seed)
    : wall_(wall), monotonic_ns_(monotonic_ns), random_state_(seed), random_pid_(static_cast<i32>(::getpid())) {}

WallTime FakeClock::WallNow() {
  std::lock_guard<std::mutex> hold(lock_);
  return wall_;
}

u64 FakeClock::MonotonicNs() {
  std::lock_guard<std::mutex> hold(lock_);
  return monotonic_ns_;
}

void FakeClock::SleepMs(u32 ms) {
  std::function<void(u32)> action;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const u64 ns = static_cast<u64>(ms) * 1000000u;
    wall_ = Add(wall_, ns);
    monotonic_ns_ += ns;
    sleeps_.push_back(ms);
    slept_ms_ += ms;
    // Copied under the lock but called after its release: the mutex is not recursive, and the
    // action may read this clock.
    action = on_sleep_;
  }
  if (action) action(ms);
}

void FakeClock::RandomBytes(std::span<u8> out) {
  std::lock_guard<std::mutex> hold(lock_);
  const i32 pid = static_cast<i32>(::getpid());
  // A forked child inherits the parent's state. Mixing in its pid once, at its first draw, parts
  // the two sequences.
  if (pid != random_pid_) {
    random_state_ ^= static_cast<u64>(pid) * 0xD1B54A32D192ED03ull;
    random_pid_ = pid;
  }
  for (size_t i = 0; i < out.size(); i += 8) {
    const u64 word = NextRandom(&random_state_);
    // The last word is cut to fit: a 13-byte span takes 8 bytes, then 5.
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, out.size() - i));
  }
}

void FakeClock::SetWall(WallTime wall) {
  std::lock_guard<std::mutex> hold(lock_);
  wall_ = wall;
}

void FakeClock::SetWallMs(i64 ms) {
  // Floor division: a moment before 1970 keeps its milliseconds positive.
  const i64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  // For -1 ms, seconds is -1 and the remainder is -1 + 1000 = 999 ms.
  SetWall(WallTime{seconds, static_cast<u32>(ms - seconds * 1000) * 1000000u});
}

void FakeClock::SetMonotonicNs(u64 ns) {
  std::lock_guard<std::mutex> hold(lock_);
  monotonic_ns_ = ns;
}

void FakeClock::AdvanceNs(u64 ns) {
  std::lock_guard<std::mutex> hold(lock_);
  wall_ = Add(wall_, ns);
  monotonic_ns_ += ns;
}

void FakeClock::Reseed(u64 seed) {
  std::lock_guard<std::mutex> hold(lock_);
  random_state_ = seed;
  // With the current pid noted, the next draw here mixes nothing in and follows the plain seed.
  random_pid_ = static_cast<i32>(::getpid());
}

std::vector<u32> FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sleeps_;
}

size_t FakeClock::SleepCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sleeps_.size();
}

u64 FakeClock::SleptMs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return slept_ms_;
}

void FakeClock::ClearSleeps() {
  std::lock_guard<std::mutex> hold(lock_);
  sleeps_.clear();
  slept_ms_ = 0;
}

void FakeClock::OnSleep(std::function<void(u32)> action) {
  std::lock_guard<std::mutex> hold(lock_);
  on_sleep_ = std::move(action);
}

}  // namespace plat::test_support
