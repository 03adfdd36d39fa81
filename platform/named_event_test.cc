#include "platform/named_event.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace plat {
namespace {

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

TEST(FutexEventTest, SharedEventWakesAThreadAndAForkedChild) {
  SharedEventPtr ev = CreateSharedEvent();
  ASSERT_NE(nullptr, ev);
  bool woke = false;
  std::thread t([&] { woke = ev->Wait(FutexEvent::kInfinite); });
  ev->Set();
  t.join();
  EXPECT_TRUE(woke);

  pid_t child = fork();
  if (child == 0) _exit(ev->Wait(10000) ? 0 : 1);
  ev->Set();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace plat
