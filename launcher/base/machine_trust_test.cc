#include "launcher/base/machine_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "launcher/base/code_trust.h"
#include "launcher/testing/hooks/launcher_test_access.h"
#include "platform/folder_writer.h"
#include "platform/unique_fd.h"

#include "tests/code_trust/test_pki.h"
#include "platform/testing/fix_commands.h"

namespace lw::launcher {
namespace {

namespace fs = std::filesystem;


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

TEST_F(MachineTrustTest, DistrustFileIsReadAsWritten) {
  Write(paths_.roots, 0644);
  const std::string fp = "sha256:" + std::string(64, 'a');
  TestPki::WriteFile(paths_.distrust, "# maker's revoked signers\n" + fp + ", BB" + std::string(62, 'b') +
                                          ";cc\n\n  # indented comment\r\n" + std::string(64, 'd') + "\n");
  ASSERT_EQ(::chmod(paths_.distrust.c_str(), 0644), 0);
  MachineTrust t = ReadMachineTrust(paths_);
  EXPECT_EQ(t.distrust, (std::vector<std::string>{fp, "BB" + std::string(62, 'b'), "cc", std::string(64, 'd')}));
  EXPECT_NE(t.distrustProblem.find("holds \"cc\""), std::string::npos) << t.distrustProblem;
}

// A distrust list that stops every engine says so at each refused check, in words that name the file,
// its owner when that is another user, and what the machine's administrator does next, never in terms
// of an entry nobody wrote.
TEST_F(MachineTrustTest, ARefusedDistrustListNamesTheFileAndWhatToDo) {
  const TestPki& pki = TestPki::Get();
  Write(paths_.roots, 0644);
  const std::string code = dir_ + "/engine.dll";
  TestPki::WriteSigned(code, std::string("\x7f" "ELF engine ") + std::string(3000, 'x'), pki.good);
  const std::string& list = paths_.distrust;
  struct Row {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> says;
    bool needsRoot = false;  // only root can give a file away
  } rows[] = {
      {"an entry that is no fingerprint",
       [&] { TestPki::WriteFile(list, std::string(64, 'a') + "\nsha256:12ab\n"); },
       {"distrust list " + list + " holds \"sha256:12ab\"", "fix or remove that line"}},
      {"a list others may write",
       [&] {
         TestPki::WriteFile(list, std::string(64, 'a') + "\n");
         ASSERT_EQ(::chmod(list.c_str(), 0666), 0);
       },
       {list + " can be written by other users", "remove it (rm " + list + ")", "install the maker's file afresh in " + dir_}},
      {"a list of another user",
       [&] {
         TestPki::WriteFile(list, "");
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(list.c_str(), 65534, 65534), 0);
         }
       },
       {list + " belongs to another user, " + plat::OwnerText(65534), "remove it (rm " + list + ")",
        "install the maker's file afresh in " + dir_},
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needsRoot && ::geteuid() != 0) continue;
    ::unlink(list.c_str());
    r.make();
    MachineTrust t = ReadMachineTrust(paths_);
    ASSERT_FALSE(t.distrust.empty());
    testing::SetMachineTrust(&t);
    plat::UniqueFd fd(::open(code.c_str(), O_RDONLY | O_CLOEXEC));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    plat::Status st = CheckMakersCode(fd.Get(), code);
    ::testing::internal::GetCapturedStdout();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    testing::SetMachineTrust(nullptr);
    EXPECT_FALSE(st.ok());
    for (const std::string& said : r.says) {
      EXPECT_NE(t.problem.find(said), std::string::npos) << t.problem;
      EXPECT_NE(st.message().find(said), std::string::npos) << st.message();
      EXPECT_NE(printed.find(said), std::string::npos) << printed;
    }
  }
}

// Another user (uid 65534) left a root of theirs, a signer file naming another company and a distrust
// list in the trust folder while others could write it (or while it was theirs). Whoever looks after
// the machine does exactly what each message says, step by step: their root and their signer are never
// trusted on the way, and at the end the maker's files, installed afresh, are.
TEST_F(MachineTrustTest, FollowingEveryMessageNeverTrustsWhatAnotherUserLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const TestPki& pki = TestPki::Get();
  paths_.signer = dir_ + "/signer_name.txt";
  const std::map<std::string, std::string> makers = {
      {paths_.roots, pki.root.certPem}, {paths_.signer, "Tavelin Ltd\n"}, {paths_.distrust, "# none\n"}};
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> before;  // what the folder is when the launcher first looks
  } rows[] = {
      {"the folder still open to all, sticky", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 01777), 0); }},
      {"the folder still open to all", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0777), 0); }},
      {"the folder closed since", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0755), 0); }},
      {"the folder theirs", [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); }},
      {"the folder writable by its group", [](const std::string& d) { ASSERT_EQ(::chmod(d.c_str(), 0775), 0); }},
      // A folder of theirs, not empty, where the roots belong: "rm" alone would not remove it.
      {"a folder of theirs at the roots' name",
       [this](const std::string&) {
         ASSERT_EQ(::unlink(paths_.roots.c_str()), 0);
         ASSERT_EQ(::mkdir(paths_.roots.c_str(), 0755), 0);
         TestPki::WriteFile(paths_.roots + "/root.pem", TestPki::Get().foreignRoot.certPem);
         ASSERT_EQ(::chown(paths_.roots.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    for (const auto& [path, text] : makers) ::unlink(path.c_str());
    for (const auto& [path, text] :
         std::map<std::string, std::string>{{paths_.roots, pki.foreignRoot.certPem},
                                            {paths_.signer, "Other Maker Ltd\n"},
                                            {paths_.distrust, "# nothing to distrust\n"}}) {
      TestPki::WriteFile(path, text);
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    r.before(dir_);
    MachineTrust t;
    for (int step = 0; step < 8; ++step) {
      t = ReadMachineTrust(paths_);
      EXPECT_EQ(t.rootsPem.find(pki.foreignRoot.certPem), std::string::npos) << "step " << step;
      EXPECT_NE(t.signerName, "Other Maker Ltd") << "step " << step;
      if (t.problem.empty()) break;
      // What the messages say, in their order; a file removed is installed afresh when they say so.
      std::vector<std::string> removed;
      const bool acted = plat::test_support::FollowFixCommands(t.problem, &removed);
      if (t.problem.find("install the maker's file afresh") != std::string::npos) {
        for (const std::string& path : removed) {
          if (!makers.count(path)) continue;
          TestPki::WriteFile(path, makers.at(path));
          ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        }
      }
      ASSERT_TRUE(acted) << "a message with no way out: " << t.problem;
    }
    EXPECT_EQ(t.problem, "");
    EXPECT_EQ(t.rootsPem, pki.root.certPem);
    EXPECT_EQ(t.signerName, "Tavelin Ltd");
  }
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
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
  EXPECT_NE(t.problem.find(dir_ + "/real/roots.pem can be written by other users (mode 0664): anyone could have changed "
                           "what it says, so nothing in it is used; remove it (rm " + dir_ + "/real/roots.pem) and "
                           "install the maker's file afresh in " + dir_ + "/real"),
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
