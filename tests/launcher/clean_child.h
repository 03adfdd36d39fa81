// Starting a program for a process-level test with a clean environment: only the variables the test
// names (plus this process's sanitizer settings), in a folder of the test's, and never waiting for ever.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/testing/poll_until.h"

namespace lwtest {

// Adds this process's sanitizer settings to `env`, so that the child reports the way the test run
// asked; `asan_extra` ("detect_leaks=0") is appended to ASAN_OPTIONS.
inline void PassSanitizerOptions(std::vector<std::string>* env, const std::string& asan_extra = "") {
  for (const char* keep : {"UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env->push_back(std::string(keep) + "=" + v);
  }
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  if (!asan_extra.empty()) asan += (asan.empty() ? "" : ":") + asan_extra;
  if (!asan.empty()) env->push_back("ASAN_OPTIONS=" + asan);
}

// Runs `exe` with `argv` (argv[0] included) and exactly `env`, in the folder `dir`. Returns its exit
// code; -1 when it ended on a signal or was still running after `timeout`. The child leads a process
// group of its own, killed whole when the child times out: whatever it started (a wrapper's background
// jobs, a virtual display) goes with it. What a child that ended left running on purpose (a restarted
// launcher) stays for the test to wait for; lw-test-guard kills it if the test does not.
inline int RunCleanChild(const std::string& dir, const std::string& exe, std::vector<std::string> argv,
                         std::vector<std::string> env, std::chrono::milliseconds timeout) {
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  setpgid(pid, pid);  // also here, so that the group exists before the kill below whoever runs first
  int status = 0;
  const bool ended = plat::test_support::PollUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, timeout,
                                                   std::chrono::milliseconds(2));
  if (!ended) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lwtest
