#include "platform/folder_writer.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "platform/testing/folder_swapper.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kFolderWriterOtherUid = 65534;
// What a refusal over another user's folder tells the user to do.
constexpr char kFolderWayOut[] =
    "; choose a folder that only root or this user owns, all the way from /, or have root remove ";

std::string FwRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void FwPut(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FolderWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lw_folder_writer_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string root_;
};

// The states a folder can be found in, and whether the launcher may write into it or read its files
// as its own.
TEST_F(FolderWriterTest, FolderStates) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* what;
    mode_t mode;
    bool other_owner;
    bool link;  // the name is a link to a good folder
    bool usable;
    const char* says;
  } const rows[] = {
      {"owner only", 0755, false, false, true, ""},
      {"private", 0700, false, false, true, ""},
      {"group may write", 0775, false, false, false, "can be written by other users; make it writable by its owner "
                                                     "only (chmod g-w @/)"},
      {"others may write", 0757, false, false, false, "can be written by other users; make it writable by its owner "
                                                      "only (chmod o-w @/)"},
      {"sticky, open to all", 01777, false, false, false, "can be written by other users (sticky or not); make it "
                                                          "writable by its owner only (chmod go-w @/)"},
      {"another user's", 0755, true, false, false, kFolderWayOut},
      {"another user's, sticky", 01777, true, false, false, kFolderWayOut},
      {"a link to a good folder", 0755, false, true, false, "is a link"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.other_owner && !root) continue;  // only root can give a folder away
    const std::string good = root_ + "/good";
    const std::string dir = root_ + "/lane";
    ASSERT_EQ(::mkdir(good.c_str(), 0755), 0);
    if (r.link) {
      ASSERT_EQ(::symlink(good.c_str(), dir.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), r.mode), 0);
      if (r.other_owner) {
        ASSERT_EQ(::chown(dir.c_str(), kFolderWriterOtherUid, kFolderWriterOtherUid), 0);
      }
    }
    HeldFolder held;
    Status st = HeldFolder::Open(dir, false, &held);
    EXPECT_EQ(st.ok(), r.usable) << st.message();
    std::string says = r.says;
    if (size_t at = says.find('@'); at != std::string::npos) says.replace(at, 1, dir);
    EXPECT_NE(st.message().find(says), std::string::npos) << st.message();
    if (!st.ok()) {
      // The message names the folder, and its owner when it is not ours.
      EXPECT_NE(st.message().find(dir), std::string::npos) << st.message();
      if (r.other_owner) {
        EXPECT_NE(st.message().find(OwnerText(kFolderWriterOtherUid)), std::string::npos);
      }
    } else {
      EXPECT_TRUE(held.WriteFile("f", "x", 0600).ok());
    }
    // As a sub-folder of a good folder it is refused the same way.
    HeldFolder top;
    ASSERT_TRUE(HeldFolder::Open(root_, false, &top).ok());
    HeldFolder sub;
    EXPECT_EQ(top.Sub("lane", false, &sub).ok(), r.usable);
    EXPECT_EQ(top.Sub("lane/deeper", true, &sub).ok(), r.usable);
    EXPECT_EQ(fs::exists(good + "/deeper"), false);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::remove(dir, ignored);
    fs::remove_all(good, ignored);
  }
}

// What may stand under a file's name: whatever it is, a write puts a new file of ours in its place and
// nothing it points to or shares an inode with changes; a read takes only a file nobody else could have
// written, and never waits.
TEST_F(FolderWriterTest, FileStates) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* what;
    std::function<void(const std::string& name, const std::string& outside)> make;
    bool readable;
    const char* says = "";  // when it is not readable
  };
  const std::vector<Row> rows = {
      {"missing", [](const std::string&, const std::string&) {}, false},
      {"our file", [](const std::string& n, const std::string&) { FwPut(n, "old"); ::chmod(n.c_str(), 0600); }, true},
      {"our file others may write",
       [](const std::string& n, const std::string&) { FwPut(n, "old"); ::chmod(n.c_str(), 0666); }, false},
      {"link to a file outside",
       [](const std::string& n, const std::string& o) { ASSERT_EQ(::symlink(o.c_str(), n.c_str()), 0); }, false},
      {"hard link to a file outside",
       [](const std::string& n, const std::string& o) { ASSERT_EQ(::link(o.c_str(), n.c_str()), 0); }, true},
      {"FIFO", [](const std::string& n, const std::string&) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); }, false},
      {"another user's file",
       [root](const std::string& n, const std::string&) {
         FwPut(n, "theirs");
         if (root) {
           ASSERT_EQ(::chown(n.c_str(), kFolderWriterOtherUid, kFolderWriterOtherUid), 0);
         }
       },
       !root, root ? "secret belongs to user nobody (65534), not to root or to this user; remove it" : ""},
  };
  HeldFolder held;
  ASSERT_TRUE(HeldFolder::Open(root_ + "/lane", true, &held).ok());
  const std::string outside = root_ + "/outside";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FwPut(outside, "outside");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const std::string name = held.path() + "secret";
    r.make(name, outside);
    std::string text;
    const Status read = held.ReadFile("secret", 1024, &text);
    EXPECT_EQ(read.ok(), r.readable) << read.message();
    EXPECT_NE(read.message().find(r.says), std::string::npos) << read.message();

    ASSERT_TRUE(held.WriteFile("secret", "password", 0600).ok());
    struct stat sb {};
    ASSERT_EQ(::lstat(name.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(sb.st_uid, ::geteuid());
    EXPECT_EQ(sb.st_nlink, 1u);
    EXPECT_EQ(FwRead(name), "password");
    EXPECT_EQ(FwRead(outside), "outside");
    ASSERT_EQ(::stat(outside.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
    ASSERT_EQ(::unlink(name.c_str()), 0);
  }
  // A folder under the name is neither read nor replaced.
  ASSERT_EQ(::mkdir((held.path() + "dir").c_str(), 0755), 0);
  std::string text;
  EXPECT_FALSE(held.ReadFile("dir", 10, &text).ok());
  EXPECT_FALSE(held.WriteFile("dir", "x", 0600).ok());
  // No temporary is left behind, whatever happened.
  for (const auto& e : fs::directory_iterator(held.path())) EXPECT_EQ(e.path().filename(), "dir");
}

// Folders and files made under umask 000 get exactly the modes asked for: nobody else may write them.
TEST_F(FolderWriterTest, ModesDoNotFollowTheUmask) {
  const mode_t old = ::umask(0);
  HeldFolder held;
  Status st = HeldFolder::Open(root_ + "/a/b", true, &held);
  HeldFolder sub;
  Status sub_st = st.ok() ? held.Sub("c/d", true, &sub) : st;
  Status file_st = sub_st.ok() ? sub.WriteFile("key", "k", 0600) : sub_st;
  ::umask(old);
  ASSERT_TRUE(file_st.ok()) << file_st.message();
  for (const char* dir : {"/a", "/a/b", "/a/b/c", "/a/b/c/d"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((root_ + dir).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, kMadeFolderMode) << dir;
  }
  struct stat sb {};
  ASSERT_EQ(::stat((root_ + "/a/b/c/d/key").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

// A file that is abandoned or whose content is not committed leaves the name as it was.
TEST_F(FolderWriterTest, UncommittedFileLeavesTheOldContent) {
  HeldFolder held;
  ASSERT_TRUE(HeldFolder::Open(root_, false, &held).ok());
  ASSERT_TRUE(held.WriteFile("f", "old", 0600).ok());
  {
    NewFile file;
    ASSERT_TRUE(held.StartFile("f", 0600, &file).ok());
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
  }
  EXPECT_EQ(FwRead(root_ + "/f"), "old");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root_)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
  NewFile file;
  EXPECT_FALSE(held.StartFile("../f", 0600, &file).ok());
  EXPECT_FALSE(held.StartFile("", 0600, &file).ok());
  HeldFolder up;
  EXPECT_FALSE(held.Sub("x/../..", true, &up).ok());
}

// The way to a folder: a folder on it that another user holds, or that others may write without the
// sticky bit, lets them choose where the way leads (a link to a folder only root may write, say), so the
// folder is refused and nothing is made or written anywhere; links and sticky folders that only root or
// we could have set up are followed as the system would.
TEST_F(FolderWriterTest, TheWayToTheFolder) {
  const bool root = ::geteuid() == 0;
  const std::string target = root_ + "/root_only";
  struct Row {
    const char* what;
    bool needs_root;
    std::function<void()> set_up;
    const char* path;  // below root_
    bool usable;
    const char* says;
  } const rows[] = {
      {"through a folder of ours", false, [&] { fs::create_directory(root_ + "/ours"); }, "ours/pos", true, ""},
      {"through a link of ours", false,
       [&] {
         fs::create_directory(root_ + "/ours");
         fs::create_directory_symlink(root_ + "/ours", root_ + "/via");
       },
       "via/pos", true, ""},
      {"through a sticky folder open to all, the name ours", false,
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/shared").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((root_ + "/shared").c_str(), 01777), 0);
       },
       "shared/pos/deeper", true, ""},
      {"through a folder its group may write", false,
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/group").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((root_ + "/group").c_str(), 0775), 0);
       },
       "group/pos", false, "can be written by other users; make it writable by its owner only (chmod g-w @/group/), "
                           "or make it sticky (chmod +t @/group/)"},
      {"through another user's folder", true,
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/theirs").c_str(), 0755), 0);
         ASSERT_EQ(::chown((root_ + "/theirs").c_str(), kFolderWriterOtherUid, kFolderWriterOtherUid), 0);
       },
       "theirs/pos", false, kFolderWayOut},
      {"through their link to a folder only root may write", true,
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/theirs").c_str(), 0755), 0);
         fs::create_directory_symlink(target, root_ + "/theirs/x");
         ASSERT_EQ(::lchown((root_ + "/theirs/x").c_str(), kFolderWriterOtherUid, kFolderWriterOtherUid), 0);
         ASSERT_EQ(::chown((root_ + "/theirs").c_str(), kFolderWriterOtherUid, kFolderWriterOtherUid), 0);
       },
       "theirs/x/pos", false, kFolderWayOut},
      {"through their link in a sticky folder", true,
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/shared").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((root_ + "/shared").c_str(), 01777), 0);
         fs::create_directory_symlink(target, root_ + "/shared/x");
         ASSERT_EQ(::lchown((root_ + "/shared/x").c_str(), kFolderWriterOtherUid, kFolderWriterOtherUid), 0);
       },
       "shared/x/pos", false, kFolderWayOut},
      {"through their folder in a sticky folder", true,
       [&] {
         ASSERT_EQ(::mkdir((root_ + "/shared").c_str(), 0700), 0);
         ASSERT_EQ(::chmod((root_ + "/shared").c_str(), 01777), 0);
         ASSERT_EQ(::mkdir((root_ + "/shared/x").c_str(), 0755), 0);
         ASSERT_EQ(::chown((root_ + "/shared/x").c_str(), kFolderWriterOtherUid, kFolderWriterOtherUid), 0);
       },
       "shared/x/pos", false, kFolderWayOut},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.needs_root && !root) continue;  // only root can give a folder away
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    r.set_up();
    for (bool make : {false, true}) {
      HeldFolder held;
      const std::string path = root_ + "/" + r.path;
      if (r.usable && !make) fs::create_directories(path);
      Status st = HeldFolder::Open(path, make, &held);
      EXPECT_EQ(st.ok(), r.usable) << st.message();
      std::string says = r.says;
      for (size_t at; (at = says.find('@')) != std::string::npos;) says.replace(at, 1, root_);
      EXPECT_NE(st.message().find(says), std::string::npos) << st.message();
      if (r.needs_root) {
        EXPECT_NE(st.message().find(OwnerText(kFolderWriterOtherUid)), std::string::npos);
      }
      if (st.ok()) {
        EXPECT_TRUE(held.WriteFile("f", "x", 0600).ok());
      }
      EXPECT_TRUE(fs::is_empty(target));
    }
    std::error_code ignored;
    for (const char* name : {"ours", "via", "shared", "group", "theirs", "root_only"}) fs::remove_all(root_ + "/" + name, ignored);
  }
}

// Another user (uid 65534) owns a folder below the one written into and swaps a sub-folder of it for a
// link to a folder only root may write, over and over, while files are written below it: every write is
// refused at their folder and nothing lands outside.
TEST_F(FolderWriterTest, RacingSwapperInAnotherUsersFolderWritesNothingOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const std::string theirs = root_ + "/theirs";
  const std::string target = root_ + "/root_only";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kFolderWriterOtherUid, kFolderWriterOtherUid), 0);
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const pid_t swapper = test_support::StartSubFolderSwapper(kFolderWriterOtherUid, theirs, target, 0755);
  ASSERT_GT(swapper, 0);
  HeldFolder top;
  ASSERT_TRUE(HeldFolder::Open(root_, false, &top).ok());
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    HeldFolder into;
    if (!top.Sub("theirs/sub", true, &into).ok() || !into.WriteFile("planted", "root's bytes", 0600).ok()) ++refused;
  }
  ::kill(swapper, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
  EXPECT_EQ(refused, 300);
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_FALSE(fs::exists(theirs + "/sub/planted"));
}

}  // namespace
}  // namespace plat
