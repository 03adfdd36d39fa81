#include "foundation/system/rssemaphore.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/thread_park.h"
#include "platform/thread_id.h"

using namespace lw::foundation;

namespace {

TEST(RSSemaphoreTest, WaitZeroOnAHeldSemaphoreFailsAndItsHolderReleasesNothing) {
  RSSemaphore sem;
  auto late = std::make_unique<RSSemaphoreLock>(&sem);
  EXPECT_EQ(1, late->IsLocked());
  EXPECT_EQ(1, late->Unlock());
  RSSemaphoreLock owner(&sem);
  EXPECT_EQ(0, late->Wait(0));
  EXPECT_EQ(0, late->IsLocked());
  late.reset();
  EXPECT_EQ(kWaitTimedOut, sem.WaitResult(0));  // the owner's count was not handed out
  EXPECT_EQ(1, owner.Unlock());
  EXPECT_EQ(kWaitSignalled, sem.WaitResult(0));
  sem.Release();
}

TEST(RSSemaphoreTest, ReleaseNeverRaisesTheCountAboveOne) {
  RSSemaphore sem;
  EXPECT_EQ(1, sem.Release());
  EXPECT_EQ(1, sem.Release());
  EXPECT_EQ(kWaitSignalled, sem.WaitResult(0));
  EXPECT_EQ(kWaitTimedOut, sem.WaitResult(0));
  EXPECT_EQ(kWaitTimedOut, sem.WaitResult(5));
  sem.Close();
  EXPECT_EQ(1, sem.Release());  // closed: nothing happens
  EXPECT_EQ(kWaitTimedOut, sem.WaitResult(0));
  EXPECT_EQ(0, IsWaitAbandoned(kWaitSignalled));
  EXPECT_EQ(1, IsWaitAbandoned(kWaitAbandoned));
}

// The waiter is seen asleep in the kernel before the holder lets go, so a semaphore that handed out a
// second count fails here; its wait is bounded, so one that never wakes it fails instead of hanging.
TEST(RSSemaphoreTest, ParkedWaiterProceedsWhenTheHolderLetsGo) {
  constexpr u32 kBoundMs = 20000;
  RSSemaphore& sem = RSSemaphore::ProcessWide(1);
  auto holder = std::make_unique<RSSemaphoreLock>(&sem);
  std::atomic<plat::ThreadId> waiter{0};
  std::atomic<int> got{-1};
  std::thread t([&] {
    waiter = plat::CurrentThreadId();
    got = sem.WaitResult(kBoundMs) == kWaitSignalled ? 1 : 0;
  });
  while (waiter.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(plat::test_support::WaitUntilParkedInFutex(plat::CurrentProcessId(), waiter.load(), nullptr, kBoundMs));
  EXPECT_EQ(-1, got.load());
  holder.reset();
  t.join();
  EXPECT_EQ(1, got.load());
  EXPECT_EQ(kWaitTimedOut, sem.WaitResult(0));  // the waiter holds the count now
  sem.Release();
}

}  // namespace
