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
    paths_ = {dir_ + "/roots.pem", dir_ + "/distrust.txt", ""};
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
  // No distrust file: none, in a sound folder; a refused folder distrusts everything as well.
  if (GetParam().rootsRead) {
    EXPECT_TRUE(t.distrust.empty());
  }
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
        // Sticky or not, anyone may put a distrust list or a signer file of theirs where none was.
        FileCase{"InASharedStickyFolder",
                 [](auto& d, auto& f) {
                   Write(f, 0644);
                   ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
                 },
                 false},
        FileCase{"InAFolderTheGroupWrites",
                 [](auto& d, auto& f) {
                   Write(f, 0644);
                   ASSERT_EQ(::chmod(d.c_str(), 0775), 0);
                 },
                 false},
        FileCase{"InAFolderOfAnotherUser",
                 [](auto& d, auto& f) {
                   Write(f, 0644);
                   if (::geteuid() == 0) {
                     ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
                   }
                 },
                 ::geteuid() != 0},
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

// The trust folder reached through a link is refused (whoever made the link chose the folder), while
// a sticky folder further up (the shared temporary folder, say) only leads to it. Every refusal names
// the file or folder, the reason and what to do.
TEST_F(MachineTrustTest, TheWayToTheTrustFolderHasNoLinksAndEachRefusalSaysWhatToDo) {
  ASSERT_EQ(::mkdir((dir_ + "/real").c_str(), 0755), 0);
  Write(dir_ + "/real/roots.pem", 0644);
  ASSERT_EQ(::symlink("real", (dir_ + "/linked").c_str()), 0);
  MachineTrust t = ReadMachineTrust({dir_ + "/linked/roots.pem", "", ""});
  EXPECT_EQ(t.rootsPem, "");
  EXPECT_NE(t.problem.find("folder " + dir_ + "/linked on the way to " + dir_ + "/linked/roots.pem is a symbolic link"),
            std::string::npos)
      << t.problem;

  // A sticky folder others may write, above the trust folder: only the way.
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  t = ReadMachineTrust({dir_ + "/real/roots.pem", "", ""});
  EXPECT_EQ(t.rootsPem, TestPki::Get().root.certPem) << t.problem;

  ASSERT_EQ(::chmod((dir_ + "/real").c_str(), 01777), 0);
  t = ReadMachineTrust({dir_ + "/real/roots.pem", "", ""});
  EXPECT_EQ(t.rootsPem, "");
  EXPECT_NE(t.problem.find("the trust folder " + dir_ + "/real can be written by other users (mode 1777), sticky or not"),
            std::string::npos)
      << t.problem;
  EXPECT_NE(t.problem.find("chmod go-w " + dir_ + "/real"), std::string::npos) << t.problem;

  ASSERT_EQ(::chmod((dir_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ + "/real/roots.pem").c_str(), 0664), 0);
  t = ReadMachineTrust({dir_ + "/real/roots.pem", "", ""});
  EXPECT_NE(t.problem.find(dir_ + "/real/roots.pem can be written by other users (mode 0664); make it writable by its "
                           "owner only (chmod go-w " + dir_ + "/real/roots.pem)"),
            std::string::npos)
      << t.problem;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
}

// The signer name that counts as the maker stands with the roots: built in, or named once by the
// machine's signer file. A file that names none or two, or that anyone else could have written, makes
// no signer the maker; a second name never silently wins.
TEST_F(MachineTrustTest, SignerNameComesFromTheMachineAndIsNamedOnce) {
  Write(paths_.roots, 0644);
  paths_.signer = dir_ + "/signer_name.txt";
  MachineTrust t = ReadMachineTrust(paths_);
  EXPECT_EQ(t.signerName, kBuiltInSignerName);
  EXPECT_EQ(t.problem, "");
  struct Row {
    const char* text;
    mode_t mode;
    const char* want;
    const char* problem;
  } rows[] = {
      {"# the maker\r\n  Other Maker Ltd  \r\n\n", 0644, "Other Maker Ltd", ""},
      {"Tavelin Ltd\nOther Maker Ltd\n", 0644, "", "names more than one signer"},
      {"# nothing\n\n", 0644, "", "names no signer"},
      {"Other Maker Ltd\n", 0666, "", "can be written by other users"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TestPki::WriteFile(paths_.signer, r.text);
    ASSERT_EQ(::chmod(paths_.signer.c_str(), r.mode), 0);
    t = ReadMachineTrust(paths_);
    EXPECT_EQ(t.signerName, r.want);
    if (*r.problem) {
      EXPECT_NE(t.problem.find("no signer is the maker"), std::string::npos) << t.problem;
      EXPECT_NE(t.problem.find(r.problem), std::string::npos) << t.problem;
    } else {
      EXPECT_EQ(t.problem, "");
    }
    EXPECT_EQ(t.rootsPem, TestPki::Get().root.certPem);
  }
}

TEST_F(MachineTrustTest, NothingIsTrustedBeforeTheTrustIsLoaded) {
  EXPECT_EQ(GetMachineTrust().rootsPem, "");
}

}  // namespace
}  // namespace lw::launcher
