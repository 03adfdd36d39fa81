// The one way a test waits by polling. No test sleeps to let something happen: it waits for the
// condition that shows it happened, and the bound only ends a wait that failed (generous: a loaded
// two-core machine must never reach it). scripts/check-layers refuses a sleep in any other test file.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace plat::test_support {

// Asks `done` until it holds (true) or `bound` has passed (false; `done` is asked once more at the end).
// `step` is the pause between two questions: short for a condition that soon holds, longer for a
// costly one (a file read, a /proc scan).
template <typename Done>
bool PollUntil(Done&& done, std::chrono::milliseconds bound,
               std::chrono::microseconds step = std::chrono::microseconds(1000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
}

// For a test clock's sleep (FakeClock::OnSleep) that stands in for the product's own sleep, where the
// code under test asks to wait and the test chooses how long that really takes. Never a way to let
// something happen: that is PollUntil's.
inline void StandInForProductSleep(std::chrono::microseconds how_long) { std::this_thread::sleep_for(how_long); }

// For a forked child or helper whose part is to hold something (a lock, a request) until the test kills
// it: it parks, and ends on its own only after `bound` (SIGALRM), should the test never come.
[[noreturn]] inline void StayUntilKilled(std::chrono::seconds bound = std::chrono::seconds(60)) {
  ::alarm(static_cast<unsigned>(bound.count()));
  for (;;) ::pause();
}

}  // namespace plat::test_support
