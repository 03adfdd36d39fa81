// Running a test body inside network and mount namespaces of its own: loopback up, a hosts file that
// names web.test, ho.test and store.test, and the system's trust bundle plus a test CA bind-mounted
// over the system's (in that namespace only; the machine's store is never touched). The test program
// runs itself again in there with only that test selected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/namespaces.h"
#include "platform/testing/owned_root.h"
#include "platform/testing/rerun_under_wrapper.h"
#include "tools/http_fixture/http_fixture_process.h"

namespace lwtest {

inline constexpr const char* kNamespaceVariable = "LW_NET_NAMESPACE_DIR";

// The folder with cert.pem and key.pem when running inside; empty outside.
inline std::string NamespaceDir() {
  const char* dir = std::getenv(kNamespaceVariable);
  return dir != nullptr ? dir : "";
}

inline const char* kNamespaceScript = R"sh(set -u
dir=$1; shift
ip link set lo up || exit 90
mount --bind "$dir/bundle.crt" /etc/ssl/certs/ca-certificates.crt || exit 91
mount --bind "$dir/hosts" /etc/hosts || exit 92
exec "$@"
)sh";


inline void SkipWithoutNamespaces(const std::string& why) { GTEST_SKIP() << "network and mount namespaces: " << why; }

// Outside: runs the current test again in the namespace and checks that it passed. Returns false
// when the caller is inside and should run the body. The test program and its modules are the
// namespace's root's in there, and so is each of `also_owned` (files whose owner a program under test
// checks), as they are root's when root runs the test.
inline bool RunCurrentTestInNamespace(const std::vector<std::string>& also_owned = {}) {
  if (!NamespaceDir().empty()) return false;
  const std::string refused = plat::test_support::NamespaceRefusal({"--net", "--mount"});
  if (!refused.empty()) {
    SkipWithoutNamespaces(refused);
    return true;
  }
  std::string dir = plat::test_support::TempFolder() + "/lw_netns_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp in " << plat::test_support::TempFolder();
    return true;
  }
  bool made = MakeTestCertificate(dir) &&
              RunShell("cat /etc/ssl/certs/ca-certificates.crt '" + dir + "/cert.pem' > '" + dir +
                               "/bundle.crt'");
  WriteWholeFile(dir + "/hosts", "127.0.0.1 localhost web.test\n127.0.0.2 ho.test\n127.0.0.3 store.test\n");
  if (!made) {
    ADD_FAILURE() << "could not make the test CA";
    std::filesystem::remove_all(dir);
    return true;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::error_code ec;
  std::vector<std::string> owned =
      plat::test_support::ProgramAndModules(std::filesystem::read_symlink("/proc/self/exe", ec));
  owned.insert(owned.end(), also_owned.begin(), also_owned.end());
  std::vector<std::string> wrapper = plat::test_support::UnshareCommand({"--net", "--mount"}, owned);
  wrapper.insert(wrapper.end(), {"/bin/sh", "-c", kNamespaceScript, "sh", dir, "/usr/bin/env",
                                 std::string(kNamespaceVariable) + "=" + dir});
  const int status = plat::test_support::RerunUnderWrapper(wrapper, filter, std::chrono::seconds(540));
  if (status < 0) ADD_FAILURE() << "the test in the namespace did not start or did not end";
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return true;
}

// The fixture's listeners inside the namespace: the web site and the head office over TLS on 443,
// a store and a plain web site on 80.
inline std::string NamespaceListeners() {
  std::string dir = NamespaceDir();
  std::string tls = R"(, "cert": ")" + dir + R"(/cert.pem", "key": ")" + dir + R"(/key.pem")";
  return R"([{"name": "web", "host": "127.0.0.1", "port": 443)" + tls + R"(},
             {"name": "ho", "host": "127.0.0.2", "port": 443)" + tls + R"(},
             {"name": "store", "host": "127.0.0.3", "port": 80},
             {"name": "plainweb", "host": "127.0.0.1", "port": 80}])";
}

}  // namespace lwtest
