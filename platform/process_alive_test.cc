/*
 * Checks liveness and start times against real processes: a forked child taken through running,
 * zombie and reaped, a process of another user, and a pid that names nobody. It needs a mounted
 * procfs, since zombies and start times are read there.
 */
#include "platform/process_alive.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ProcessAliveTest, RunningEndedZombieAndReapedProcesses) {
  EXPECT_TRUE(plat::ProcessIsAlive(plat::CurrentProcessId()));
  EXPECT_FALSE(plat::ProcessIsAlive(0));
  // INT32_MAX passes the range check, so the refusal comes from kill() finding no such process.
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
  // WNOWAIT leaves the child unreaped, so kill() still succeeds and only the state letter Z shows
  // the end.
  waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // now a zombie
  EXPECT_FALSE(plat::ProcessIsAlive(static_cast<plat::ProcessId>(child)));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(plat::ProcessIsAlive(static_cast<plat::ProcessId>(child)));
}

// A process we may not signal (another user's) still runs: it must never count as ended.
TEST(ProcessAliveTest, ProcessOfAnotherUserCountsAsAlive) {
  if (geteuid() != 0) {
    // Without root we cannot become another user, but the machine runs processes of others (init,
    // usually): find one we may not signal.
    pid_t foreign = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Skips entries such as "self", on which std::stol would throw.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (kill(pid, 0) != 0 && errno == EPERM) {
        foreign = pid;
        break;
      }
    }
    if (foreign == 0) GTEST_SKIP() << "no process of another user runs here, and only root can start one";
    EXPECT_TRUE(plat::ProcessIsAlive(static_cast<plat::ProcessId>(foreign)));
    return;
  }
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    // Group first: after setuid the child has no right left to change it. Exit 2 means the drop
    // failed, 1 a wrong answer.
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
  // A second reading must agree: the value is a fixed start, not an age.
  EXPECT_EQ(mine, plat::ProcessStartTime(plat::CurrentProcessId()));
  EXPECT_EQ(0u, plat::ProcessStartTime(0x7FFFFFFF));
}

}  // namespace
