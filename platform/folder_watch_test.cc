/*
 * Tests FolderWatch on real folders under a temporary root, with a file descriptor on the watched
 * folder passed to Start. One test runs a table of changes, each on a freshly made pair of
 * folders, and compares MayHaveChanged before and after the change. The other forks and asks the
 * same watch in both processes. An answer of true means "check again", so a watch that cannot
 * vouch for the folder has to give it.
 */
#include "platform/folder_watch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace plat {
namespace {

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path().string() + "/lwwatch-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so `templ` holds the real name only after
    // this call.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    MakeFolders("first");
  }
  // A folder and the one above it, under `name` in the root.
  void MakeFolders(const std::string& name) {
    const std::string base = root_ + "/" + name;
    above_ = base + "/above";
    folder_ = above_ + "/folder";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(above_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  UniqueFd OpenFolder() { return UniqueFd(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

  std::string root_, above_, folder_;
};

TEST_F(FolderWatchTest, RightsOwnerMovesOfTheFolderOrTheOneAboveAreSeenOnce) {
  struct Change {
    const char* what;
    // Captures by reference, so it reads `folder_` and `above_` as the loop's latest MakeFolders
    // left them: the first row works under "/1", the second under "/2".
    std::function<void()> make;
    bool seen;
  } changes[] = {
      {"a file made and removed inside",
       [&] {
         const std::string file = folder_ + "/socket";
         close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         unlink(file.c_str());
       },
       false},
      {"the folder opened to others", [&] { ASSERT_EQ(chmod(folder_.c_str(), 0755), 0); }, true},
      {"the folder above opened to others", [&] { ASSERT_EQ(chmod(above_.c_str(), 0755), 0); }, true},
      {"the folder moved", [&] { ASSERT_EQ(rename(folder_.c_str(), (folder_ + ".old").c_str()), 0); }, true},
      {"the folder above moved", [&] { ASSERT_EQ(rename(above_.c_str(), (above_ + ".old").c_str()), 0); }, true},
  };
  int n = 0;
  for (const Change& change : changes) {
    MakeFolders(std::to_string(++n));
    UniqueFd dir = OpenFolder();
    FolderWatch watch;
    ASSERT_TRUE(watch.Start(dir.Get())) << change.what;
    EXPECT_FALSE(watch.MayHaveChanged()) << change.what;
    change.make();
    EXPECT_EQ(watch.MayHaveChanged(), change.seen) << change.what;
    // A change seen ends the watch: it is never taken for "unchanged" afterwards.
    if (change.seen) {
      EXPECT_TRUE(watch.MayHaveChanged()) << change.what;
    }
  }
  // A watch that was never started, or whose Start failed, has to answer true, so forgetting to
  // start one cannot pass for "unchanged".
  FolderWatch never;
  EXPECT_TRUE(never.MayHaveChanged()) << "no watch set";
  EXPECT_FALSE(never.Start(-1));
  EXPECT_TRUE(never.MayHaveChanged());
}

// Parent and child share the notification queue after a fork, so either may take an event the other
// needed: the child never trusts the watch it inherited.
TEST_F(FolderWatchTest, AForkedChildDoesNotTrustAnInheritedWatch) {
  UniqueFd dir = OpenFolder();
  FolderWatch watch;
  ASSERT_TRUE(watch.Start(dir.Get()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit ends the child here, so it never reaches TearDown and cannot delete the folders the
  // parent still uses.
  if (child == 0) _exit(watch.MayHaveChanged() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took the watch's word";
  // Asked only after waitpid, when whatever the child did to the shared queue is already done.
  EXPECT_FALSE(watch.MayHaveChanged()) << "the parent's watch still serves";
}

}  // namespace
}  // namespace plat
