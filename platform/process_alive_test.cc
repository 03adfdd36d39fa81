#include "platform/process_alive.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(ProcessAliveTest, RunningEndedZombieAndReapedProcesses) {
  EXPECT_TRUE(plat::ProcessIsAlive(plat::CurrentProcessId()));
  EXPECT_FALSE(plat::ProcessIsAlive(0));
  EXPECT_FALSE(plat::ProcessIsAlive(0x7FFFFFFF));

  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(plat::ProcessIsAlive(static_cast<plat::ProcessId>(child)));
  EXPECT_NE(0u, plat::ProcessStartTime(static_cast<plat::ProcessId>(child)));
  kill(child, SIGKILL);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // now a zombie
  EXPECT_FALSE(plat::ProcessIsAlive(static_cast<plat::ProcessId>(child)));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(plat::ProcessIsAlive(static_cast<plat::ProcessId>(child)));
}

// A process we may not signal (another user's) still runs: it must never count as ended.
TEST(ProcessAliveTest, ProcessOfAnotherUserCountsAsAlive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    bool permission_denied = kill(parent, 0) != 0 && errno == EPERM;
    _exit(permission_denied && plat::ProcessIsAlive(static_cast<plat::ProcessId>(parent)) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(ProcessAliveTest, StartTimeTellsAProcessFromItsSuccessor) {
  u64 mine = plat::ProcessStartTime(plat::CurrentProcessId());
  EXPECT_NE(0u, mine);
  EXPECT_EQ(mine, plat::ProcessStartTime(plat::CurrentProcessId()));
  EXPECT_EQ(0u, plat::ProcessStartTime(0x7FFFFFFF));
}

}  // namespace
