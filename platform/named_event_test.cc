#include "platform/named_event.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/thread_park.h"
#include "platform/thread_id.h"

namespace plat {
namespace {

constexpr u32 kBoundMs = 20000;

TEST(FutexEventTest, AutoResetReleasesOneWaitManualStaysSet) {
  FutexEvent automatic;
  EXPECT_FALSE(automatic.Wait(0));
  automatic.Set();
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(5));  // consumed

  FutexEvent manual(true);
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
}

// The waiters are seen asleep in their futex wait before the event is set: an event that let them
// through unset fails here. Every wait is bounded, so an event that never wakes fails instead of hanging.
TEST(FutexEventTest, SharedEventWakesAParkedThreadAndAParkedForkedChild) {
  SharedEventPtr ev = CreateSharedEvent();
  ASSERT_NE(nullptr, ev);
  std::atomic<ThreadId> waiter{0};
  std::atomic<int> woke{-1};
  std::thread t([&] {
    waiter = CurrentThreadId();
    woke = ev->Wait(kBoundMs) ? 1 : 0;
  });
  while (waiter.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(test_support::WaitUntilParkedInFutex(CurrentProcessId(), waiter.load(), ev.get(), kBoundMs));
  EXPECT_EQ(-1, woke.load());
  ev->Set();
  t.join();
  EXPECT_EQ(1, woke.load());
  EXPECT_FALSE(ev->IsSet());  // consumed by the waiter

  pid_t child = fork();
  if (child == 0) _exit(ev->Wait(kBoundMs) ? 0 : 1);
  const auto child_id = static_cast<ProcessId>(child);
  EXPECT_TRUE(test_support::WaitUntilParkedInFutex(child_id, child_id, ev.get(), kBoundMs));
  ev->Set();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace plat
