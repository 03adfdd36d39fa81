#include "platform/shared_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace plat {
namespace {

// A name unique to this test process, removed again at the end.
class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "Global\\shmtest." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { (void)SharedMemory::Unlink(name_); }
  std::string name_;
};

TEST(ShmObjectNameTest, MapsGlobalAndLocalNames) {
  const std::string uid = std::to_string(geteuid());
  struct {
    const char* in;
    std::string out;
  } const cases[] = {
      {"Global\\JovpIndex_42", "/JovpIndex_42"},
      {"JovpIndexProc_42", "/l." + uid + ".JovpIndexProc_42"},
      {"Global\\RSGD.c:\\data/x", "/RSGD.c..data.x"},
      {"Global\\..", "/.._"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, ShmObjectName(c.in)) << c.in;
  std::string longer = ShmObjectName("Global\\" + std::string(400, 'a'));
  EXPECT_LE(longer.size(), 255u);
  EXPECT_NE(longer, ShmObjectName("Global\\" + std::string(400, 'a') + "b"));
}

TEST_F(SharedMemoryTest, CreatesOwnerOnlyAndSecondOpenSeesTheSameBytes) {
  int lay_outs = 0;
  SharedMemory first;
  ASSERT_TRUE(SharedMemory::Open(name_, 8192, ShmMode::kOpenOrCreate, &first, [&](u8* d, size_t n) {
                ++lay_outs;
                EXPECT_EQ(8192u, n);
                d[0] = 3;
              }).ok());
  EXPECT_TRUE(first.created());
  struct stat st {};
  ASSERT_EQ(0, fstat(first.fd(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(geteuid(), st.st_uid);

  SharedMemory second;
  ASSERT_TRUE(SharedMemory::Open(name_, 8192, ShmMode::kOpenExisting, &second, [&](u8*, size_t) { ++lay_outs; }).ok());
  EXPECT_FALSE(second.created());
  EXPECT_EQ(1, lay_outs);
  EXPECT_EQ(3, second.data()[0]);
  second.data()[100] = 7;
  EXPECT_EQ(7, first.data()[100]);

  // Asking for more than the segment holds would map past its end.
  SharedMemory bigger;
  EXPECT_FALSE(SharedMemory::Open(name_, 16384, ShmMode::kOpenOrCreate, &bigger).ok());
}

TEST_F(SharedMemoryTest, ForkedChildSeesTheNamedSegment) {
  SharedMemory mine;
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &mine).ok());
  std::memcpy(mine.data(), "parent", 7);
  pid_t child = fork();
  if (child == 0) {
    SharedMemory view;
    bool ok = SharedMemory::Open(name_, 4096, ShmMode::kOpenExisting, &view).ok() && !view.created() &&
              std::strcmp(reinterpret_cast<char*>(view.data()), "parent") == 0;
    if (ok) std::memcpy(view.data(), "child", 6);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_STREQ("child", reinterpret_cast<char*>(mine.data()));
}

TEST_F(SharedMemoryTest, SegmentLeftByAKilledProcessIsResetOrNotFound) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  if (child == 0) {
    SharedMemory view;
    if (!SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &view).ok()) _exit(1);
    std::memcpy(view.data(), "stale", 6);
    (void)!write(ready[1], "x", 1);
    pause();
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // Only an ended process used it: opening alone finds nothing, creating starts from zero.
  SharedMemory view;
  plat::Status s = SharedMemory::Open(name_, 4096, ShmMode::kOpenExisting, &view);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ENOENT, s.os_error());

  // Opening alone removed the name; leave a stale segment once more for the creating open.
  pid_t again = fork();
  if (again == 0) {
    SharedMemory v;
    if (!SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &v).ok()) _exit(1);
    std::memcpy(v.data(), "stale", 6);
    _exit(0);
  }
  waitpid(again, nullptr, 0);
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &view).ok());
  EXPECT_TRUE(view.created());
  EXPECT_EQ(0, view.data()[0]);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(SharedMemoryTest, RefusesSegmentsWithWiderRightsOrAnotherOwner) {
  std::string posix = ShmObjectName(name_);
  int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, fchmod(fd, 0666));
  ASSERT_EQ(0, ftruncate(fd, 4096));
  ASSERT_EQ(0, flock(fd, LOCK_SH));  // a live user of the object
  SharedMemory view;
  EXPECT_EQ(EACCES, SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &view).os_error());
  ASSERT_EQ(0, fchmod(fd, 0600));
  if (geteuid() == 0) {
    ASSERT_EQ(0, fchown(fd, 65534, 65534));
    EXPECT_EQ(EACCES, SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &view).os_error());
    // Shared through an agreed group, another user's object is fine, but not with wider rights.
    ShmAccess group_access;
    group_access.mode = 0660;
    group_access.group = 65534;
    ASSERT_EQ(0, fchmod(fd, 0660));
    EXPECT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenExisting, &view, nullptr, group_access).ok());
    view.Close();
    ASSERT_EQ(0, fchmod(fd, 0664));
    EXPECT_EQ(EACCES, SharedMemory::Open(name_, 4096, ShmMode::kOpenExisting, &view, nullptr, group_access).os_error());
  }
  close(fd);
}

TEST_F(SharedMemoryTest, GroupAccessAndRefusedGlobalNamespace) {
  SharedMemory view;
  ShmAccess group_access;
  group_access.mode = 0660;
  group_access.group = static_cast<i64>(getegid());
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &view, nullptr, group_access).ok());
  struct stat st {};
  ASSERT_EQ(0, fstat(view.fd(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  view.Close();

  SharedMemory::SetGlobalNamespaceRefusedForTesting(true);
  EXPECT_EQ(EACCES, SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &view).os_error());
  SharedMemory::SetGlobalNamespaceRefusedForTesting(false);
}

TEST_F(SharedMemoryTest, LastUserRemovesTheNameOnlyWhenAlone) {
  SharedMemory a, b;
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &a).ok());
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenExisting, &b).ok());
  std::string path = "/dev/shm" + ShmObjectName(name_);
  a.Close(true);
  EXPECT_EQ(0, access(path.c_str(), F_OK));  // b still uses it
  b.Close(true);
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST(SharedMemoryAnonymousTest, UnnamedSegmentIsZeroFilled) {
  SharedMemory view;
  ASSERT_TRUE(SharedMemory::CreateAnonymous(10000, &view).ok());
  EXPECT_EQ(10000u, view.size());
  for (size_t i = 0; i < view.size(); ++i) ASSERT_EQ(0, view.data()[i]);
}

}  // namespace
}  // namespace plat
