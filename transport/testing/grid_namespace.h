// The LAN grid's tests run in the grid laboratory (grid_lab.h): RunCurrentTestInGridNamespace runs the
// current test again (only it selected) in namespaces of its own and reports its outcome.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "transport/testing/grid_lab.h"

namespace lw::transport::testing {

inline void SkipGridNamespaces(const char* why) { GTEST_SKIP_(why); }

// Outside: runs the current test again inside fresh namespaces with `links` veth links and checks that it
// passed; returns true (the caller returns). Inside: returns false and the caller runs the body.
// Skips when namespaces cannot be made (no root, no unshare).
inline bool RunCurrentTestInGridNamespace(int links = 1) {
  if (InsideGridNamespace()) return false;
  if (!CanMakeGridNamespaces()) {
    SkipGridNamespaces("the LAN grid tests need network namespaces (unshare, nsenter and root); none could be made");
    return true;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string count = std::to_string(links);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/usr/bin/unshare", "unshare", "--net", "/bin/sh", "-c", kGridNamespaceScript, "sh", count.c_str(),
          self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the test in the namespace did not end";
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (NamespaceRefused(status)) {
    SkipGridNamespaces("the network namespaces for the LAN grid tests were refused (veth or routes)");
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return true;
}

}  // namespace lw::transport::testing
