#include "foundation/system/rssemaphore.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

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

TEST(RSSemaphoreTest, BlockedWaiterProceedsWhenTheHolderLetsGo) {
  RSSemaphore& sem = RSSemaphore::ProcessWide(1);
  auto holder = std::make_unique<RSSemaphoreLock>(&sem);
  std::atomic<bool> got{false};
  std::thread t([&] {
    RSSemaphoreLock waiter(&sem);
    got = waiter.IsLocked() == 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  holder.reset();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(kWaitSignalled, sem.WaitResult(0));
  sem.Release();
}

}  // namespace
