#include "platform/clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/testing/fake_clock.h"

namespace plat {
namespace {

using test_support::FakeClock;

TEST(ClockTest, FakeClockStandsInForTheProcessWhileItLives) {
  {
    FakeClock fake(WallTime{1234, 5000000}, 7000000);
    EXPECT_EQ(&CurrentClock(), &fake);
    EXPECT_EQ(WallClockMs(), 1234005);
    EXPECT_EQ(WallClockSeconds(), 1234);
    EXPECT_EQ(TickCountMs(), 7u);
    SleepMs(1500);  // no real time passes; both clocks move on
    EXPECT_EQ(WallClockNow(), (WallTime{1235, 505000000}));
    EXPECT_EQ(MonotonicNs(), 1507000000u);
    SleepMs(0);
    EXPECT_EQ(fake.Sleeps(), (std::vector<u32>{1500, 0}));
    EXPECT_EQ(fake.SleptMs(), 1500u);
  }
  EXPECT_EQ(&CurrentClock(), &RealClock());
}

TEST(ClockTest, OverridesNestAndRestoreInTurn) {
  FakeClock outer;
  {
    FakeClock inner(WallTime{1, 0});
    EXPECT_EQ(WallClockSeconds(), 1);
    {
      ScopedClockOverride real(RealClock());
      EXPECT_GT(WallClockSeconds(), FakeClock::kDefaultWall.seconds);  // the real calendar
    }
    EXPECT_EQ(&CurrentClock(), &inner);
  }
  EXPECT_EQ(&CurrentClock(), &outer);
}

TEST(ClockTest, TickCountWrapsAtThirtyTwoBits) {
  FakeClock fake(FakeClock::kDefaultWall, (u64{1} << 32) * 1000000u - 1000000u);
  EXPECT_EQ(TickCountMs(), 0xFFFFFFFFu);
  fake.AdvanceMs(2);
  EXPECT_EQ(TickCountMs(), 1u);
}

TEST(ClockTest, WallMillisecondsBeforeNineteenSeventyRoundDown) {
  FakeClock fake;
  for (i64 ms : {i64{-1}, i64{-1000}, i64{-1001}, i64{0}, i64{999}, i64{1700000000123}}) {
    fake.SetWallMs(ms);
    EXPECT_EQ(WallClockMs(), ms);
    EXPECT_LT(WallClockNow().nanoseconds, 1000000000u);
  }
}

TEST(ClockTest, FakeRandomRepeatsForASeedAndFillsOddLengths) {
  FakeClock fake;
  std::vector<u64> first{RandomU64(), RandomU64()};
  fake.Reseed(1);
  EXPECT_EQ((std::vector<u64>{RandomU64(), RandomU64()}), first);
  EXPECT_NE(first[0], first[1]);
  u8 bytes[11] = {};
  RandomBytes(bytes);
  EXPECT_NE(std::set<u8>(std::begin(bytes), std::end(bytes)).size(), 1u);
}

TEST(ClockTest, RealRandomBytesDiffer) {
  EXPECT_NE(RandomU64(), RandomU64());
}

TEST(ClockTest, OnSleepRunsOnTheSleepingThreadWithoutTheLock) {
  FakeClock fake;
  std::vector<u64> seen;
  fake.OnSleep([&](u32 ms) { seen.push_back(MonotonicNs() / 1000000u + ms); });
  std::thread([] { SleepMs(5); }).join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], FakeClock::kDefaultMonotonicNs / 1000000u + 10);
}

// A wait on a condition variable ends by the installed clock: when the condition holds, or once that
// clock passed the deadline (however long the real wait was meant to be).
TEST(ClockTest, WaitUntilEndsByTheInstalledClock) {
  FakeClock fake;
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_FALSE(WaitUntil(changed, lock, MonotonicClock::now(), [&] { return ready; }));  // due already

  for (const bool make_ready : {true, false}) {
    SCOPED_TRACE(make_ready);
    std::atomic<int> outcome{-1};
    std::thread waiter([&] {
      std::unique_lock<std::mutex> held(mutex);
      const auto until = MonotonicClock::now() + std::chrono::hours(1);
      outcome = WaitUntil(changed, held, until, [&] { return ready; }) ? 1 : 0;
    });
    lock.unlock();
    // Until the waiter has started its wait, each notice may come too early: notify until it answered.
    while (outcome.load() < 0) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (make_ready) {
          ready = true;
        } else {
          fake.AdvanceMs(2 * 3600 * 1000);
        }
      }
      changed.notify_all();
      std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(outcome.load(), make_ready ? 1 : 0);
    lock.lock();
    ready = false;
  }
}

// Threads that run on through the end of the process (detached service threads) still read the clock
// and sleep while the static objects are destroyed: the real clock outlives them.
TEST(ClockTest, TheRealClockServesThreadsThroughTheEndOfTheProcess) {
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<bool> running{false};
      std::thread([&running] {
        for (;;) {
          (void)MonotonicNs();
          (void)WallClockNow();
          SleepMs(0);
          running.store(true, std::memory_order_relaxed);
        }
      }).detach();
      while (!running.load(std::memory_order_relaxed)) {
      }
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
  }
}

}  // namespace
}  // namespace plat
