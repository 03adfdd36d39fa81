#include "platform/clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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
