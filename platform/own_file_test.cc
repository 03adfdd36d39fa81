/*
 * Checks that OpenOwnFile and OpenOwnFolder refuse what another user owns, with the exact message
 * and without changing it. A table pairs ways of opening with the expected text; for each row the
 * loop makes a file or folder in a temporary folder, gives it away with chown, tries the open,
 * then compares message and owner, and for files the size. The rows run only as root, which is why
 * the folder text names root as the caller.
 */
#include "platform/own_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plat {
namespace {

constexpr uid_t kOtherUser = 65534;

class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path().string() + "/lwown-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

// A file or folder another user left at a name we write is refused with a message that says whose it is
// and what the user does about it, and it is left as it stands.
TEST_F(OwnFileTest, AnotherUsersFileOrFolderIsRefusedNamingItsOwnerAndTheWayOut) {
  const std::string file_way_out =
      " belongs to user nobody (65534); not used: remove it as root (or as its owner), or keep the file in a "
      "folder only this user may write";
  struct Row {
    const char* what;
    bool folder;
    std::function<Status(const std::string& path)> open;
    std::string says;  // after the path
  };
  // The descriptor closes when the inner lambda returns; only the Status is kept.
  const auto file = [](OwnFileOpen how) {
    return [how](const std::string& path) {
      UniqueFd fd;
      return OpenOwnFile(path, how, &fd);
    };
  };
  // kCreateNew has no row: it stops at the existing name with EEXIST, before the owner is looked
  // at.
  const std::vector<Row> rows = {
      {"append", false, file(OwnFileOpen::kAppend), file_way_out},
      {"append to an existing file", false, file(OwnFileOpen::kAppendExisting), file_way_out},
      {"replace", false, file(OwnFileOpen::kReplace), file_way_out},
      {"update", false, file(OwnFileOpen::kUpdate), file_way_out},
      {"update or create", false, file(OwnFileOpen::kUpdateOrCreate), file_way_out},
      {"folder to adopt", true,
       [](const std::string& path) {
         UniqueFd fd;
         return OpenOwnFolder(AT_FDCWD, path, true, &fd);
       },
       " belongs to user nobody (65534), not to user root (0); not used: remove it as root (or as its owner), or "
       "choose another folder, one only this user may write"},
  };
  // Only root can give a file to another user.
  if (geteuid() != 0) return;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir_ + "/theirs";
    if (r.folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "theirs", 6), 6);
      close(fd);
    }
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
    const Status s = r.open(path);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), path + r.says);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    // Matters most for kReplace, which truncates only after the owner check: the six bytes still
    // there show that the refusal came first.
    if (!r.folder) {
      EXPECT_EQ(st.st_size, 6) << "emptied";
    }
    std::error_code ec;
    // Frees the name for the next row, where mkdir or the O_EXCL open would fail on a leftover.
    std::filesystem::remove_all(path, ec);
  }
}

}  // namespace
}  // namespace plat
