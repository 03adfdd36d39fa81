// The root that lw-owned-root gives a namespace of an unprivileged user: what it was asked to own, and
// the temporary folder, pass the trust check there, while everything else keeps the owner it shows
// (so the check still refuses it), what lies in the temporary folder stays shared with the world
// outside, and nothing of the switch is left behind. A root run checks it as nobody, in a child.
#include "platform/testing/owned_root.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_trust.h"
#include "platform/testing/namespaces.h"
#include "platform/testing/poll_until.h"
#include "platform/testing/rerun_under_wrapper.h"
#include "platform/unique_fd.h"

namespace plat::test_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideVariable = "LW_OWNED_ROOT_TEST_DIR";
constexpr uid_t kNobody = 65534;

std::string TrustOf(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "cannot open " + path;
  const Status st = CheckNobodyElseCanChange(fd.Get());
  return st.ok() ? "" : st.ToString();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The run in the namespace: the body of the test there.
void CheckInside(const std::string& dir) {
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec);
  EXPECT_EQ(TrustOf(self), "");
  EXPECT_EQ(TrustOf(dir + "/shared/before"), "");
  EXPECT_EQ(ReadAll(dir + "/shared/before"), "outside");
  // The real root's files still show as another user's, and are refused.
  EXPECT_NE(TrustOf("/bin/sh").find("belongs to another user"), std::string::npos) << TrustOf("/bin/sh");
  EXPECT_EQ(fs::current_path(ec).string(), dir + "/shared");
  std::ofstream(dir + "/shared/after") << "inside";
  std::ofstream(dir + "/made-inside") << "gone with the namespace";
  EXPECT_EQ(TrustOf(dir + "/made-inside"), "");
}

// Outside, as an unprivileged user: runs this test again in a user and mount namespace with the test
// program owned, in `dir` (our own, also the temporary folder). Returns the exit code to report.
int RunAsUser(const std::string& dir, const std::string& filter) {
  fs::create_directory(dir + "/shared");
  std::ofstream(dir + "/shared/before") << "outside";
  if (::chdir((dir + "/shared").c_str()) != 0 || ::setenv("TMPDIR", dir.c_str(), 1) != 0 ||
      ::setenv(kInsideVariable, dir.c_str(), 1) != 0) {
    return 10;
  }
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec);
  const int status = RerunUnderWrapper(UnshareCommand({"--mount"}, {self}), filter, std::chrono::seconds(120));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 11;
  if (ReadAll(dir + "/shared/after") != "inside") return 12;
  // Only what was there before: no mount point, nothing made inside the temporary folder itself.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename() == "shared" ? 1 : 100;
  return entries == 1 ? 0 : 13;
}

TEST(OwnedRootTest, OwnedFilesPassTheTrustCheckAndNothingElseChanges) {
  if (const char* inside = std::getenv(kInsideVariable)) {
    CheckInside(inside);
    return;
  }
  const bool root = ::geteuid() == 0;
  std::string dir = TempFolder() + "/lw_owned_root_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  if (root) {
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(9);
    const std::string refused = NamespaceRefusal({"--mount"});
    _exit(!refused.empty() ? 8 : RunAsUser(dir, filter));
  }
  int status = 0;
  const bool ended = PollUntil([&] { return ::waitpid(child, &status, WNOHANG) != 0; }, std::chrono::seconds(150),
                               std::chrono::milliseconds(10));
  ::kill(-child, SIGKILL);
  if (!ended) ::waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(ended) << "the unprivileged run did not end";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 8) GTEST_SKIP() << "this system refuses user namespaces to an unprivileged user";
  // 9: dropping to nobody, 10: set-up, 11: the run inside, 12: shared file, 13: leftovers.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace plat::test_support
