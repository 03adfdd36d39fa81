#include "platform/runtime_folder.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace plat {
namespace {

class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path().string() + "/lwrun-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    // Messages name the real way to a folder.
    root_ = std::filesystem::canonical(templ).string();
  }
  void TearDown() override {
    SetRuntimeFolder("");
    SetRuntimeGroup(-1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(RuntimeFolderTest, DefaultIsInTheUsersRuntimeFolderElseAPerUserTemporaryOne) {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  const std::string saved = xdg ? xdg : "";
  // A private folder of ours.
  const std::string xdg_dir = root_ + "/xdg";
  ASSERT_EQ(mkdir(xdg_dir.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", xdg_dir.c_str(), 1);
  EXPECT_EQ(RuntimeFolder(), xdg_dir + "/tavelin");
  EXPECT_EQ(PipeFolder(), xdg_dir + "/tavelin/pipe");
  // Not usable: relative, missing, open to others.
  // Then root's is under /run, never in the shared temporary folder; another user's is their own
  // runtime folder the system made, else a per-user one in the temporary folder.
  const char* tmp = getenv("TMPDIR");
  const std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  const std::string user_run = "/run/user/" + std::to_string(geteuid());
  const std::string fallback = geteuid() == 0                     ? std::string(kRootRuntimeFolder)
                               : CheckPrivateFolder(user_run).ok() ? user_run + "/tavelin"
                                                                   : base + "/tavelin-" + std::to_string(geteuid());
  ASSERT_EQ(chmod(xdg_dir.c_str(), 0755), 0);
  for (const std::string& bad : {std::string("relative"), root_ + "/missing", xdg_dir}) {
    setenv("XDG_RUNTIME_DIR", bad.c_str(), 1);
    EXPECT_EQ(RuntimeFolder(), fallback) << bad;
  }
  SetRuntimeFolder(root_);
  EXPECT_EQ(RuntimeFolder(), root_);
  if (xdg) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST_F(RuntimeFolderTest, OnlyOwnPrivateRealFoldersAreTrusted) {
  const std::string made = root_ + "/made";
  umask(022);
  ASSERT_TRUE(MakePrivateFolder(made).ok());
  struct stat st{};
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakePrivateFolder(made).ok()) << "an existing sound folder is fine";

  const std::string loose = root_ + "/loose";
  ASSERT_EQ(mkdir(loose.c_str(), 0700), 0);
  ASSERT_EQ(chmod(loose.c_str(), 0705), 0);
  EXPECT_FALSE(CheckPrivateFolder(loose).ok());
  EXPECT_FALSE(MakePrivateFolder(loose).ok()) << "an existing loose folder is not made sound quietly";
  ASSERT_EQ(chmod(loose.c_str(), 0750), 0);
  EXPECT_FALSE(CheckPrivateFolder(loose).ok()) << "group rights without a runtime group";
  SetRuntimeGroup(static_cast<int>(getegid()));
  EXPECT_TRUE(CheckPrivateFolder(loose).ok()) << "group rights for the runtime group";
  SetRuntimeGroup(-1);

  const std::string link = root_ + "/link";
  ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
  EXPECT_FALSE(CheckPrivateFolder(link).ok());

  const std::string file = root_ + "/file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(CheckPrivateFolder(file).ok());
  EXPECT_FALSE(MakePrivateFolder(file).ok());
  EXPECT_FALSE(CheckPrivateFolder(root_ + "/missing").ok());
}

TEST_F(RuntimeFolderTest, AFolderOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::string foreign = root_ + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  const Status s = CheckPrivateFolder(foreign);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), foreign +
                             " belongs to user nobody (65534), not to user root (0); not used: remove it as root (or as "
                             "its owner), or choose another folder, one only this user may write");
}

// The way to the folder counts too: a folder on it that someone else owns, or that others may write
// without the sticky bit, lets them move the runtime folder away or swap it. The refusal names the folder
// to fix, its owner and what to do ("@" stands for the parent).
TEST_F(RuntimeFolderTest, EveryFolderOnTheWayIsChecked) {
  struct Case {
    const char* what;
    mode_t parent_mode;
    uid_t parent_owner;  // 0 stands for us when not root
    bool ok;
    std::vector<std::string> says = {};
  } const cases[] = {
      {"private parent", 0700, 0, true},
      {"sticky parent open to all, like /tmp", 01777, 0, true},
      {"parent others may write, not sticky",
       0777,
       0,
       false,
       {"@/run stands in a folder other users may change, @ (owner user ", ", mode 0777), and belongs to user ",
        "; not used: have root or the owner of @ close it to other users' writing (chmod go-w @), or set "
        "XDG_RUNTIME_DIR to a private folder of this user"}},
      {"parent of another user",
       0755,
       65534,
       false,
       {"@ belongs to user nobody (65534); not used: have root remove @ or give it to root or to this user (chown), "
        "or set XDG_RUNTIME_DIR to a private folder of this user"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = root_ + "/p";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
    if (c.parent_owner != 0) {
      if (geteuid() != 0) {
        rmdir(parent.c_str());
        continue;
      }
      ASSERT_EQ(chown(parent.c_str(), c.parent_owner, c.parent_owner), 0);
    }
    UniqueFd fd;
    const Status s = OpenCheckedFolder(parent + "/run", true, &fd);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    for (std::string said : c.says) {
      for (size_t at = said.find('@'); at != std::string::npos; at = said.find('@', at + parent.size())) {
        said.replace(at, 1, parent);
      }
      EXPECT_NE(s.message().find(said), std::string::npos) << s.message() << "\n lacks: " << said;
    }
    // Below a link to the parent: the real way is what is checked.
    const std::string via = root_ + "/via";
    ASSERT_EQ(symlink(parent.c_str(), via.c_str()), 0);
    EXPECT_EQ(OpenCheckedFolder(via + "/run", true, &fd).ok(), c.ok);
    unlink(via.c_str());
    rmdir((parent + "/run").c_str());
    rmdir(parent.c_str());
  }
}

// Sub-folders are opened through the checked folder's descriptor: one moved in later is never used.
TEST_F(RuntimeFolderTest, SubFoldersAreOpenedThroughTheCheckedFolder) {
  SetRuntimeFolder(root_ + "/run");
  UniqueFd exchange;
  ASSERT_TRUE(OpenRuntimeSubFolder("exchange", true, &exchange).ok());
  struct stat st {};
  ASSERT_EQ(lstat((root_ + "/run/exchange").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The whole folder is moved away and a link put in its place: the open descriptor still leads to the
  // folder that was checked, and a new open refuses the link.
  ASSERT_EQ(rename((root_ + "/run").c_str(), (root_ + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), (root_ + "/run").c_str()), 0);
  const int f = openat(exchange.Get(), "x", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(f, 0);
  close(f);
  EXPECT_EQ(access((root_ + "/moved/exchange/x").c_str(), F_OK), 0);
  UniqueFd again;
  const Status s = OpenRuntimeSubFolder("exchange", true, &again);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("a link"), std::string::npos) << s.message();
  EXPECT_NE(access((root_ + "/elsewhere/exchange").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace plat
