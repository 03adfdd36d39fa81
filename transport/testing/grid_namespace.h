// The LAN grid's tests run in the grid laboratory (grid_lab.h): RunCurrentTestInGridNamespace runs the
// current test again (only it selected) in namespaces of its own and reports its outcome.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/namespaces.h"
#include "platform/testing/rerun_under_wrapper.h"
#include "transport/testing/grid_lab.h"

namespace lw::transport::testing {

inline void SkipGridNamespaces(const char* why) { GTEST_SKIP_(why); }

// Outside: runs the current test again inside fresh namespaces with `links` veth links and checks that it
// passed; returns true (the caller returns). Inside: returns false and the caller runs the body.
// Skips when namespaces cannot be made (no root, no unshare).
inline bool RunCurrentTestInGridNamespace(int links = 1) {
  if (InsideGridNamespace()) return false;
  if (!CanMakeGridNamespaces()) {
    SkipGridNamespaces("the LAN grid tests need network namespaces (unshare and nsenter); none could be made");
    return true;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> wrapper = plat::test_support::UnshareCommand({"--net"});
  wrapper.insert(wrapper.end(), {"/bin/sh", "-c", kGridNamespaceScript, "sh", std::to_string(links)});
  const int status = plat::test_support::RerunUnderWrapper(wrapper, filter, std::chrono::seconds(540));
  if (status < 0) {
    ADD_FAILURE() << "the test in the namespace did not start or did not end";
    return true;
  }
  if (NamespaceRefused(status)) {
    SkipGridNamespaces("the network namespaces for the LAN grid tests were refused (veth or routes)");
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return true;
}

}  // namespace lw::transport::testing
