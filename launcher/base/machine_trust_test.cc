#include "launcher/base/machine_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/code_trust/test_pki.h"

namespace lw::launcher {
namespace {

using lwtest::TestPki;

class MachineTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = TestPki::Get().dir + "/machine_" + name;
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    paths_ = {dir_ + "/roots.pem", dir_ + "/distrust.txt"};
  }
  std::string dir_;
  MachineTrustPaths paths_;
};

struct FileCase {
  const char* name;
  std::function<void(const std::string& dir, const std::string& file)> make;
  bool rootsRead;
};

class RootsFileTest : public MachineTrustTest, public ::testing::WithParamInterface<FileCase> {};

// The roots are taken only from a file nobody but root or the launcher's user could have written.
TEST_P(RootsFileTest, IsReadOnlyWhenNobodyElseCouldWriteIt) {
  const std::string pem = TestPki::Get().root.certPem;
  GetParam().make(dir_, paths_.roots);
  MachineTrust t = ReadMachineTrust(paths_);
  if (GetParam().rootsRead) {
    EXPECT_EQ(t.rootsPem, pem);
    EXPECT_EQ(t.problem, "");
  } else {
    EXPECT_EQ(t.rootsPem, "");
    EXPECT_NE(t.problem.find("nothing is trusted"), std::string::npos) << t.problem;
  }
  EXPECT_TRUE(t.distrust.empty());  // no distrust file: none
}

void Write(const std::string& path, mode_t mode) {
  TestPki::WriteFile(path, TestPki::Get().root.certPem);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootsFileTest,
    ::testing::Values(
        FileCase{"OwnerOnly", [](auto&, auto& f) { Write(f, 0644); }, true},
        FileCase{"Missing", [](auto&, auto&) {}, false},
        FileCase{"WritableByGroup", [](auto&, auto& f) { Write(f, 0664); }, false},
        FileCase{"WritableByOthers", [](auto&, auto& f) { Write(f, 0646); }, false},
        FileCase{"ALink",
                 [](auto& d, auto& f) {
                   Write(d + "/real.pem", 0644);
                   ASSERT_EQ(::symlink((d + "/real.pem").c_str(), f.c_str()), 0);
                 },
                 false},
        FileCase{"APipe", [](auto&, auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, false},
        FileCase{"AFolder", [](auto&, auto& f) { ASSERT_EQ(::mkdir(f.c_str(), 0755), 0); }, false},
        FileCase{"InAFolderOthersWrite",
                 [](auto& d, auto& f) {
                   Write(f, 0644);
                   ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
                 },
                 false},
        FileCase{"InASharedStickyFolder",
                 [](auto& d, auto& f) {
                   Write(f, 0644);
                   ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
                 },
                 true},
        FileCase{"OfAnotherUser",
                 [](auto&, auto& f) {
                   Write(f, 0644);
                   if (::geteuid() == 0) {
                     ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                   }
                 },
                 ::geteuid() != 0},
        FileCase{"TooLarge",
                 [](auto&, auto& f) {
                   TestPki::WriteFile(f, std::string(kMaxTrustFile + 1, '-'));
                   ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
                 },
                 false}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST_F(MachineTrustTest, DistrustFileIsReadAndARefusedOneDistrustsEverything) {
  Write(paths_.roots, 0644);
  TestPki::WriteFile(paths_.distrust, "# maker's revoked signers\nsha256:AB, cd;ef\n\n  # indented comment\r\n12\n");
  ASSERT_EQ(::chmod(paths_.distrust.c_str(), 0644), 0);
  MachineTrust t = ReadMachineTrust(paths_);
  EXPECT_EQ(t.distrust, (std::vector<std::string>{"sha256:AB", "cd", "ef", "12"}));
  EXPECT_EQ(t.problem, "");

  ASSERT_EQ(::chmod(paths_.distrust.c_str(), 0666), 0);
  t = ReadMachineTrust(paths_);
  EXPECT_EQ(t.rootsPem, TestPki::Get().root.certPem);
  ASSERT_EQ(t.distrust.size(), 1u);
  EXPECT_NE(t.problem.find("distrust list refused"), std::string::npos) << t.problem;
}

TEST_F(MachineTrustTest, NothingIsTrustedBeforeTheTrustIsLoaded) {
  EXPECT_EQ(GetMachineTrust().rootsPem, "");
}

}  // namespace
}  // namespace lw::launcher
