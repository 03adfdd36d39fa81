// A user without a private XDG_RUNTIME_DIR whose runtime folder's name in the temporary folder another
// user (uid 65533) took first: two processes of that user (uid 65534, whose home the user list names)
// still meet, in a folder of the user's home nobody else can make, and each says which folder was taken,
// by whom and what to do. The squatter's folder gets nothing.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/folder_writer.h"
#include "platform/runtime_folder.h"
#include "platform/testing/privileges.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr uid_t kSquatter = 65533;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TakenRuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    test_support::UserMachine m;
    ASSERT_TRUE(test_support::MakeUserMachine("lwrunx", &m));
    root_ = m.root;
    tmp_ = m.tmp;
    home_ = m.home;
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home_.c_str(), kUser, kUser), 0);
    // The user list the user's processes see: the system's, with this home for the user.
    test_support::WriteUserList(root_ + "/passwd", kUser, home_, true);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Runs `body` in a child as `uid`, seeing the test's user list and temporary folder; its exit code.
  // Standard error goes to `err_file`.
  int As(uid_t uid, const std::string& err_file, const std::function<int()>& body) {
    const pid_t pid = test_support::StartAsUser(uid, root_ + "/passwd", tmp_, err_file, body);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string root_, tmp_, home_;
};

TEST_F(TakenRuntimeFolderTest, TheUsersProcessesStillMeetInAFolderNobodyElseCanTake) {
  const std::string taken = tmp_ + "/tavelin-" + std::to_string(kUser);
  ASSERT_EQ(As(kSquatter, root_ + "/squatter.err", [&] {
              return ::mkdir(taken.c_str(), 0777) == 0 && ::chmod(taken.c_str(), 0777) == 0 ? 0 : 1;
            }),
            0);
  const std::string meet = home_ + "/" + kHomeRuntimeFolderName;
  // The first process leaves a file in the runtime folder's "exchange" folder; the second finds it.
  EXPECT_EQ(As(kUser, root_ + "/first.err", [&] {
              if (RuntimeFolder() != meet) return 1;
              UniqueFd dir;
              if (!OpenRuntimeSubFolder("exchange", true, &dir).ok()) return 2;
              const int f = ::openat(dir.Get(), "from-first", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
              return f >= 0 && ::close(f) == 0 ? 0 : 3;
            }),
            0)
      << ReadAll(root_ + "/first.err");
  EXPECT_EQ(As(kUser, root_ + "/second.err", [&] {
              UniqueFd dir;
              if (RuntimeFolder() != meet || !OpenRuntimeSubFolder("exchange", false, &dir).ok()) return 1;
              struct stat st {};
              return ::fstatat(dir.Get(), "from-first", &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == kUser ? 0 : 2;
            }),
            0)
      << ReadAll(root_ + "/second.err");
  // Said with the taken folder, its owner and what to do.
  const std::string said = ReadAll(root_ + "/second.err");
  EXPECT_NE(said.find("runtime folder " + taken + " belongs to user 65533, not to user 65534"), std::string::npos)
      << said;
  EXPECT_NE(said.find("meet in " + meet + " instead"), std::string::npos) << said;
  EXPECT_NE(said.find("set XDG_RUNTIME_DIR to a private folder"), std::string::npos) << said;
  struct stat st {};
  ASSERT_EQ(::lstat(meet.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(taken)) << "nothing of the user's went into the squatter's folder";
}

// The squatter gives the name up after a process of the user chose the home folder: the user's next
// process still goes there, not to the shared name now free. The first may be a server that settled
// there, or a client that only looked (and waits for its server).
TEST_F(TakenRuntimeFolderTest, TheChoiceHoldsWhenTheSquatterLeaves) {
  const std::string taken = tmp_ + "/tavelin-" + std::to_string(kUser);
  const std::string meet = home_ + "/" + kHomeRuntimeFolderName;
  // Leaves a file in the "pipe" folder where it meets; 0 when that is the home folder.
  const auto settle = [&] {
    UniqueFd dir;
    if (RuntimeFolder() != meet || !OpenRuntimeSubFolder("pipe", true, &dir).ok()) return 1;
    const int f = ::openat(dir.Get(), "server", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return f >= 0 && ::close(f) == 0 ? 0 : 2;
  };
  const auto find = [&] {
    UniqueFd dir;
    if (RuntimeFolder() != meet || !OpenRuntimeSubFolder("pipe", false, &dir).ok()) return 1;
    struct stat st {};
    return ::fstatat(dir.Get(), "server", &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : 2;
  };
  const auto look = [&] { return RuntimeFolder() == meet ? 0 : 1; };
  struct Case {
    const char* what;
    std::function<int()> before, after;
  } const cases[] = {
      {"the server settled first", settle, find},
      {"a client looked first", look, settle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(As(kSquatter, root_ + "/squatter.err", [&] { return ::mkdir(taken.c_str(), 0777) == 0 ? 0 : 1; }), 0);
    ASSERT_EQ(As(kUser, root_ + "/before.err", c.before), 0) << ReadAll(root_ + "/before.err");
    ASSERT_EQ(As(kSquatter, root_ + "/squatter.err", [&] { return ::rmdir(taken.c_str()) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(As(kUser, root_ + "/after.err", c.after), 0) << ReadAll(root_ + "/after.err");
    EXPECT_FALSE(fs::exists(taken)) << "nothing was made at the shared name";
    std::error_code ec;
    fs::remove_all(meet, ec);
  }
}

// A user whose home cannot hold the home folder (root's and 0555, as a service user's often is, or
// missing): while the shared name is taken, a process of the user (a server starting) has no runtime
// folder and says what to do; once the taker gives the name up, that process and the user's next one (a
// client) choose the same folder, and meet there. Never one in a folder the other does not look in.
TEST_F(TakenRuntimeFolderTest, AUserWhoseHomeCannotHoldTheFolderIsNeverSplit) {
  const std::string taken = tmp_ + "/tavelin-" + std::to_string(kUser);
  const std::string meet = home_ + "/" + kHomeRuntimeFolderName;
  // Says which folder it chose ("folder=...") and whether it could settle there (a file in its "pipe").
  const auto settle = [&] {
    std::fprintf(stderr, "folder=%s\n", RuntimeFolder().c_str());
    UniqueFd dir;
    if (!OpenRuntimeSubFolder("pipe", true, &dir).ok()) return 1;
    const int f = ::openat(dir.Get(), "server", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return f >= 0 && ::close(f) == 0 ? 0 : 2;
  };
  const auto find = [&] {
    std::fprintf(stderr, "folder=%s\n", RuntimeFolder().c_str());
    UniqueFd dir;
    if (!OpenRuntimeSubFolder("pipe", false, &dir).ok()) return 1;
    struct stat st {};
    return ::fstatat(dir.Get(), "server", &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : 2;
  };
  const auto chosen = [&](const std::string& err) {
    const std::string said = ReadAll(err);
    const size_t at = said.find("folder=");
    return at == std::string::npos ? std::string() : said.substr(at + 7, said.find('\n', at) - at - 7);
  };
  struct Case {
    const char* what;
    std::function<void()> home;
  } const cases[] = {
      {"a home of root, 0555",
       [&] {
         ASSERT_EQ(::chown(home_.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(home_.c_str(), 0555), 0);
       }},
      {"a home that is missing", [&] { ASSERT_EQ(::rmdir(home_.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.home();
    ASSERT_EQ(As(kSquatter, root_ + "/squatter.err", [&] { return ::mkdir(taken.c_str(), 0777) == 0 ? 0 : 1; }), 0);
    // While the name is taken: no folder, and the way out.
    EXPECT_EQ(As(kUser, root_ + "/server.err", settle), 1) << ReadAll(root_ + "/server.err");
    const std::string said = ReadAll(root_ + "/server.err");
    EXPECT_NE(said.find("runtime folder " + taken + " belongs to user 65533, not to user 65534"), std::string::npos)
        << said;
    EXPECT_NE(said.find(meet + " cannot be made"), std::string::npos) << said;
    EXPECT_NE(said.find("have root make " + meet + " for this user (mkdir -p -m 0700 " + meet + " && chown 65534 " +
                        meet + ")"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("set XDG_RUNTIME_DIR to a private folder"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(taken)) << "nothing of the user's went into the squatter's folder";
    const std::string server_chose = chosen(root_ + "/server.err");
    ASSERT_EQ(As(kSquatter, root_ + "/squatter.err", [&] { return ::rmdir(taken.c_str()) == 0 ? 0 : 1; }), 0);
    // The client that starts now looks where the server looked, and the server, trying again, settles
    // where the client finds it.
    EXPECT_EQ(As(kUser, root_ + "/client.err", find), 1);
    EXPECT_EQ(chosen(root_ + "/client.err"), server_chose);
    EXPECT_EQ(As(kUser, root_ + "/server.err", settle), 0) << ReadAll(root_ + "/server.err");
    EXPECT_EQ(As(kUser, root_ + "/client.err", find), 0) << ReadAll(root_ + "/client.err");
    EXPECT_EQ(chosen(root_ + "/client.err"), chosen(root_ + "/server.err"));
    std::error_code ec;
    fs::remove_all(taken, ec);
  }
}

// An XDG_RUNTIME_DIR that is not a private folder of the user is passed over, and said once with why:
// whoever set it, following a refusal's advice, learns it did not take.
TEST_F(TakenRuntimeFolderTest, AnXdgRuntimeDirThatIsNotPrivateIsSaidOnceWithWhy) {
  const std::string fallback = tmp_ + "/tavelin-" + std::to_string(kUser);
  const auto folder = [&](const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  struct Case {
    const char* what;
    std::string xdg;
    std::function<void()> make;
    std::string why;
  } const cases[] = {
      {"another user's", root_ + "/theirs", [&] { folder(root_ + "/theirs", kSquatter, 0700); },
       root_ + "/theirs is a folder of " + OwnerText(kSquatter) + " (mode 0700), closed to this user"},
      {"open to all", root_ + "/open", [&] { folder(root_ + "/open", kUser, 0777); },
       root_ + "/open is open to other users (mode 0777)"},
      {"open to its group", root_ + "/group", [&] { folder(root_ + "/group", kUser, 0770); },
       root_ + "/group is open to other users (mode 0770)"},
      {"inside another user's folder", root_ + "/above/xdg",
       [&] {
         folder(root_ + "/above", kSquatter, 0755);
         folder(root_ + "/above/xdg", kUser, 0700);
       },
       root_ + "/above belongs to " + OwnerText(kSquatter)},
      {"another user's link to a private folder of the user", root_ + "/link",
       [&] {
         folder(root_ + "/mine", kUser, 0700);
         ASSERT_EQ(::symlink("mine", (root_ + "/link").c_str()), 0);
         ASSERT_EQ(::lchown((root_ + "/link").c_str(), kSquatter, kSquatter), 0);
       },
       root_ + "/link is a link"},
      {"relative", "tavelin-rel", [] {}, "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(As(kUser, root_ + "/user.err",
                 [&] {
                   ::setenv("XDG_RUNTIME_DIR", c.xdg.c_str(), 1);
                   bool all = true;
                   for (int i = 0; i < 3; ++i) all = RuntimeFolder() == fallback && all;
                   return all ? 0 : 1;
                 }),
              0);
    const std::string said = ReadAll(root_ + "/user.err");
    const std::string passed = "XDG_RUNTIME_DIR " + c.xdg + " is passed over: ";
    const size_t at = said.find(passed);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(passed, at + 1), std::string::npos) << "said once\n" << said;
    EXPECT_NE(said.find(passed + c.why), std::string::npos) << c.why << "\n" << said;
  }
}

// When the folder in the home is another user's (made before the user's processes needed it), the
// refusal says whose it is and its mode, and how to put a folder of the user there.
TEST_F(TakenRuntimeFolderTest, AHomeFolderOfAnotherUserIsNamedWithItsOwnerAndMode) {
  const std::string taken = tmp_ + "/tavelin-" + std::to_string(kUser);
  const std::string meet = home_ + "/" + kHomeRuntimeFolderName;
  ASSERT_EQ(As(kSquatter, root_ + "/squatter.err", [&] { return ::mkdir(taken.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  ASSERT_EQ(::mkdir(meet.c_str(), 0700), 0);
  ASSERT_EQ(::chown(meet.c_str(), kSquatter, kSquatter), 0);
  EXPECT_EQ(As(kUser, root_ + "/user.err",
               [&] {
                 UniqueFd dir;
                 return OpenRuntimeSubFolder("pipe", true, &dir).ok() ? 1 : 0;
               }),
            0);
  const std::string said = ReadAll(root_ + "/user.err");
  EXPECT_NE(said.find(meet + " cannot be made (" + meet + " is a folder of " + OwnerText(kSquatter) +
                      " (mode 0700), closed to this user"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("have root put a folder of this user at " + meet + " (rm -r " + meet + " && mkdir -m 0700 " + meet +
                      " && chown 65534 " + meet + ")"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace plat
