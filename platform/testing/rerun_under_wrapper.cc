/*
 * Builds the wrapper's argument list from its own words, this executable's path and the filter,
 * forks a child that executes it, and polls for the child's end so that the time limit can be
 * kept.
 */
#include "platform/testing/rerun_under_wrapper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/poll_until.h"

namespace plat::test_support {

int RerunUnderWrapper(const std::vector<std::string>& wrapper, const std::string& gtest_filter,
                      std::chrono::milliseconds limit) {
  if (wrapper.empty()) return -1;
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return -1;
  std::vector<std::string> args(wrapper);
  args.push_back(self);
  args.push_back(gtest_filter);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Run before the exec, so that what the wrapper starts is in the group that the kill(-pid)
    // below reaches.
    setpgid(0, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs.
  const bool ended = PollUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit,
                               std::chrono::milliseconds(10));
  // The wrapper's whole group goes, whether it ended or not: what it started must not outlive it.
  kill(-pid, SIGKILL);
  // The child is not reaped yet, so this wait collects it after the SIGKILL.
  if (!ended) {
    waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

}  // namespace plat::test_support
