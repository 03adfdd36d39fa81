#include "foundation/system/rslock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/poll_until.h"

using namespace lw::foundation;

namespace {

class RSLockTest : public ::testing::Test {
 protected:
  int Sleeps() const { return static_cast<int>(clock_->SleepCount()); }
  std::optional<plat::test_support::FakeClock> clock_{std::in_place};
};

TEST_F(RSLockTest, TwoThreadsCountExactlyUnderTheLock) {
  clock_.reset();  // real 1 ms sleeps: the waiter must really yield
  RSLockWord word = 0;
  i64 counter = 0;
  constexpr int kPerThread = 1000000;
  auto work = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      RSLock lock(&word);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(2 * kPerThread, counter);
  EXPECT_EQ(0u, word);
}

TEST_F(RSLockTest, WordHoldsTheLockObjectAndIsFreedOnDestruction) {
  RSLockWord word = 0;
  {
    RSLock lock(&word);
    EXPECT_EQ(reinterpret_cast<RSLockWord>(&lock), word);
    EXPECT_TRUE(lock.IsHeld());
  }
  EXPECT_EQ(0u, word);
  {
    RSLock alt(RSLock::kAltWord, &word);
    EXPECT_EQ(reinterpret_cast<RSLockWord>(&alt), word);
  }
  EXPECT_EQ(0u, word);
  { RSLock none(nullptr); }  // holds nothing, changes nothing
  EXPECT_EQ(0, Sleeps());
}

TEST_F(RSLockTest, TimedAcquireGivesUpAfter67AttemptsAndLeavesTheWord) {
  RSLockWord word = 0;
  RSLock holder(&word);
  const RSLockWord held = word;
  RSLock waiter;
  // Name the word without taking it, then try with the bounded budget.
  EXPECT_EQ(0, waiter.TryLock(&word));
  clock_->ClearSleeps();
  EXPECT_FALSE(waiter.TimedAcquire());
  EXPECT_EQ(66, Sleeps());  // 67 attempts, a sleep between each two
  EXPECT_EQ(held, word);
}

TEST_F(RSLockTest, FailedTryLockNeverReleasesTheOtherHolder) {
  RSLockWord word = 0;
  RSLock holder(&word);
  const RSLockWord held = word;
  {
    RSLock other;
    EXPECT_EQ(0, other.TryLock(&word));
    EXPECT_EQ(0, other.TryLockAlt(&word));
    EXPECT_EQ(0, other.TryLock(nullptr));
    other.Release();
    EXPECT_EQ(held, word);
    EXPECT_EQ(0, other.TryLockAlt(&word));
  }
  EXPECT_EQ(held, word);
  holder.Release();
  EXPECT_EQ(0u, word);
}

TEST_F(RSLockTest, LockMovesFromOneWordToAnother) {
  RSLockWord first = 0, second = 0;
  RSLock lock(&first);
  lock.Lock(&second);
  EXPECT_EQ(0u, first);
  EXPECT_EQ(reinterpret_cast<RSLockWord>(&lock), second);
  lock.LockAlt(&first);
  EXPECT_EQ(0u, second);
  EXPECT_EQ(reinterpret_cast<RSLockWord>(&lock), first);
  EXPECT_EQ(1, lock.TryLock(&second));
  EXPECT_EQ(0u, first);
  lock.Lock(nullptr);
  EXPECT_EQ(0u, second);
  EXPECT_FALSE(lock.IsHeld());
}

// The waiter's retry sleeps go through the clock: the test sees it parked there before the holder lets
// go, so a lock that let it through at once fails here. Its retries are bounded by a deadline (real
// time), so a lock that is never handed over fails instead of hanging.
TEST_F(RSLockTest, ParkedWaiterGetsTheWordOnceTheHolderLetsGo) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  clock_->OnSleep([deadline](u32) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "RSLock waiter still retrying after its deadline\n");
      std::abort();
    }
    plat::test_support::StandInForProductSleep(std::chrono::microseconds(100));
  });
  RSLockWord word = 0;
  std::atomic<bool> got{false};
  auto holder = std::make_unique<RSLock>(&word);
  std::thread t([&] {
    RSLock lock(&word);
    got = true;
  });
  // A few retries seen means the waiter is parked in its retry loop, not on its way there.
  while (Sleeps() < 3 && !got.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(Sleeps(), 3);
  EXPECT_FALSE(got.load());
  // The waiter is trying the word meanwhile: it is read as the lock reads it.
  EXPECT_EQ(reinterpret_cast<RSLockWord>(holder.get()), std::atomic_ref<RSLockWord>(word).load());
  holder.reset();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(0u, word);
}

#ifndef NDEBUG
TEST(RSLockDeathTest, NestedLockOnAHeldWordAbortsInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RSLockWord word = 0;
  EXPECT_DEATH(
      {
        RSLock outer(&word);
        RSLock inner(&word);
      },
      "already holds");
}
#endif

}  // namespace
