#include "platform/shared_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keyed_hash.h"
#include "platform/process_alive.h"
#include "platform/runtime_folder.h"
#include "platform/testing/platform_test_access.h"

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
  const std::string own_instance = ShmInstancePrefix();
  SetShmInstancePrefix("");
  const std::string uid = std::to_string(geteuid());
  struct {
    const char* in;
    std::string out;
  } const cases[] = {
      {"Global\\JovpIndex_42", "/u" + uid + ".JovpIndex_42"},
      {"JovpIndexProc_42", "/l." + uid + ".JovpIndexProc_42"},
      {"Global\\RSGD.c:\\data/x", "/u" + uid + ".RSGD.c..data.x"},
      {"Global\\..", "/u" + uid + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, ShmObjectName(c.in)) << c.in;
  // A group-shared object lives in the group's namespace, where every member finds it.
  ShmAccess group;
  group.mode = 0660;
  group.group = 77;
  EXPECT_EQ("/g77.x", ShmObjectName("Global\\x", group));
  EXPECT_EQ("/l." + uid + ".x", ShmObjectName("x", group));
  std::string longer = ShmObjectName("Global\\" + std::string(400, 'a'));
  EXPECT_LE(longer.size(), 255u);
  EXPECT_NE(longer, ShmObjectName("Global\\" + std::string(400, 'a') + "b"));

  // An instance prefix goes before every name; characters that could leave the folder are dropped.
  SetShmInstancePrefix("t/../1.");
  EXPECT_EQ("/t..1.u" + uid + ".JovpIndex_42", ShmObjectName("Global\\JovpIndex_42"));
  EXPECT_EQ("/t..1.l." + uid + ".x", ShmObjectName("x"));
  SetShmInstancePrefix(own_instance);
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

std::vector<std::string> g_traces;
void CollectTrace(const std::string& line) { g_traces.push_back(line); }

// Anyone can plant an object under a predictable name. One we must not use (wider rights than asked
// for, or another user's) sends the process to a private name of its user, with a trace; every process
// of that user derives the same private name from the key in its runtime folder, so they still meet
// there, and nobody without the key can work the name out.
class SharedMemoryPlantedTest : public SharedMemoryTest {
 protected:
  void SetUp() override {
    SharedMemoryTest::SetUp();
    char folder[] = "/tmp/lwshmkey-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    runtime_ = folder;
    SetRuntimeFolder(runtime_ + "/run");
  }
  void TearDown() override {
    SetRuntimeFolder("");
    (void)unlink((runtime_ + "/run/shm-names.key").c_str());
    (void)rmdir((runtime_ + "/run").c_str());
    (void)rmdir(runtime_.c_str());
    SharedMemoryTest::TearDown();
  }
  // A live user of an object planted at our name, mode 0666.
  int Plant(const std::string& posix) {
    int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, fchmod(fd, 0666));
    EXPECT_EQ(0, ftruncate(fd, 4096));
    EXPECT_EQ(0, flock(fd, LOCK_SH));
    return fd;
  }
  std::string runtime_;
};

TEST_F(SharedMemoryPlantedTest, NameHeldByAnObjectWeMustNotUseGivesAKeyedPrivateNameTraced) {
  const std::string posix = ShmObjectName(name_);
  const int fd = Plant(posix);
  auto* planted = static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(MAP_FAILED, planted);
  planted[0] = 0x5A;

  g_traces.clear();
  SetShmTraceSink(&CollectTrace);
  SharedMemory view, second;
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &view).ok());
  const std::string private_name = view.posix_name();
  const std::string stem = posix + ".p" + std::to_string(geteuid()) + ".";
  ASSERT_EQ(stem.size() + 16, private_name.size()) << private_name;
  EXPECT_EQ(stem, private_name.substr(0, stem.size()));
  EXPECT_TRUE(view.created());
  EXPECT_EQ(0, view.data()[0]);  // nothing of the planted object
  view.data()[1] = 7;
  EXPECT_EQ(0, planted[1]);
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenExisting, &second).ok());
  EXPECT_EQ(private_name, second.posix_name());
  EXPECT_EQ(7, second.data()[1]);
  ASSERT_EQ(2u, g_traces.size());
  EXPECT_NE(std::string::npos, g_traces[0].find("too wide rights")) << g_traces[0];
  EXPECT_NE(std::string::npos, g_traces[0].find(private_name)) << g_traces[0];

  // The key is the user's alone; another key (another user, or a guess) gives another name.
  struct stat st {};
  ASSERT_EQ(0, lstat((runtime_ + "/run/shm-names.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const u8 guess[16] = {};
  EXPECT_NE(private_name.substr(stem.size()), [&] {
    char hex[20];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, KeyedHash64(guess, posix));
    return std::string(hex);
  }());

  if (geteuid() == 0) {
    // Another user's object: the same, unless it is shared through the agreed group (and no wider).
    ASSERT_EQ(0, fchmod(fd, 0600));
    ASSERT_EQ(0, fchown(fd, 65534, 65534));
    SharedMemory other;
    ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &other).ok());
    EXPECT_EQ(private_name, other.posix_name());
    other.Close();
  }
  // The planter gives the name back: openers still meet where the user's processes are, not at a new
  // segment under the freed name.
  munmap(planted, 4096);
  close(fd);
  ASSERT_EQ(0, shm_unlink(posix.c_str()));
  SharedMemory late_open, late_create;
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenExisting, &late_open).ok());
  EXPECT_EQ(private_name, late_open.posix_name());
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &late_create).ok());
  EXPECT_EQ(private_name, late_create.posix_name());
  EXPECT_EQ(7, late_create.data()[1]);
  EXPECT_NE(0, access((std::string(kShmFolder) + posix).c_str(), F_OK)) << "no second segment under the name";
  SetShmTraceSink(nullptr);
  late_open.Close();
  late_create.Close();
  view.Close();
  second.Close();
  // Removing the name removes where the user's processes met.
  EXPECT_TRUE(SharedMemory::Unlink(name_).ok());
  EXPECT_NE(0, access((std::string(kShmFolder) + private_name).c_str(), F_OK));
}

// Without a usable runtime folder there is no private name: the open fails and says which object is
// held by whom, instead of stopping silently.
TEST_F(SharedMemoryPlantedTest, NoPrivateNameGivesAnErrorNamingTheObject) {
  const std::string posix = ShmObjectName(name_);
  const int fd = Plant(posix);
  ASSERT_EQ(0, symlink("/tmp", (runtime_ + "/run").c_str()));  // the runtime folder is no folder of ours
  g_traces.clear();
  SetShmTraceSink(&CollectTrace);
  SharedMemory view;
  const Status s = SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &view);
  SetShmTraceSink(nullptr);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(std::string::npos, s.message().find(posix)) << s.message();
  EXPECT_NE(std::string::npos, s.message().find("no private name")) << s.message();
  EXPECT_TRUE(g_traces.empty());
  close(fd);
  (void)shm_unlink(posix.c_str());
  (void)unlink((runtime_ + "/run").c_str());
}

// A group-shared object of another member is used where it stands, in the group's namespace.
TEST_F(SharedMemoryTest, GroupSharedObjectOfAnotherMemberIsUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object of another user";
  ShmAccess group_access;
  group_access.mode = 0660;
  group_access.group = 65534;
  const std::string posix = ShmObjectName(name_, group_access);
  int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 4096));
  ASSERT_EQ(0, fchown(fd, 65534, 65534));
  ASSERT_EQ(0, flock(fd, LOCK_SH));
  SharedMemory other;
  ASSERT_TRUE(SharedMemory::Open(name_, 4096, ShmMode::kOpenExisting, &other, nullptr, group_access).ok());
  EXPECT_EQ(posix, other.posix_name());
  other.Close();
  close(fd);
  (void)shm_unlink(posix.c_str());
}

// A member of the sharing group can cut a group-shared segment short under us. The view then reads as
// private zeros and reports the loss; the process is not killed by SIGBUS.
TEST_F(SharedMemoryTest, GroupSharedSegmentCutShortGivesALostViewNotACrash) {
  ShmAccess group_access;
  group_access.mode = 0660;
  group_access.group = static_cast<i64>(getegid());
  pid_t child = fork();
  if (child == 0) {
    SharedMemory view;
    if (!SharedMemory::Open(name_, 3 * 4096, ShmMode::kOpenOrCreate, &view, nullptr, group_access).ok()) _exit(1);
    view.data()[2 * 4096] = 9;
    if (view.lost()) _exit(2);
    const std::string posix = ShmObjectName(name_, group_access);
    int other = shm_open(posix.c_str(), O_RDWR, 0);
    if (other < 0 || ftruncate(other, 0) != 0) _exit(3);
    volatile u8* far_end = view.data() + 2 * 4096;
    const u8 seen = *far_end;  // past the new end: SIGBUS without the guard
    *far_end = 4;
    if (seen != 0 || !view.lost() || view.data()[0] != 0) _exit(4);
    close(other);
    view.Close(true);
    (void)shm_unlink(posix.c_str());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Per-process objects of ended processes go; those of live processes, of held objects and of names
// that merely look alike stay.
std::string EndedProcessHex() {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%8.8x", static_cast<unsigned>(ended));
  return hex;
}

// Per-process objects of ended processes go; those of live processes, held objects and names that
// merely look alike stay.
TEST(SharedMemorySweepTest, RemovesOnlyUnheldObjectsOfEndedProcesses) {
  const std::string stem = "Global\\sweeptest.";
  const std::string ended = EndedProcessHex(), ended_held = EndedProcessHex();
  char self[16];
  std::snprintf(self, sizeof self, "%8.8x", static_cast<unsigned>(getpid()));
  struct {
    std::string name;
    bool hold;
    bool goes;
  } const cases[] = {
      {stem + ended, false, true},
      {stem + ended + ".p" + std::to_string(geteuid()) + ".0", false, true},  // its private name
      {stem + ended + "x", false, false},                                     // not a pid name
      {stem + self, false, false},                                            // a live process
      {stem + ended_held, true, false},                                       // still held
  };
  std::vector<SharedMemory> views(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(SharedMemory::Open(cases[i].name, 64, ShmMode::kOpenOrCreate, &views[i]).ok());
    if (!cases[i].hold) views[i].Close();
  }
  EXPECT_EQ(2, RemoveSegmentsOfEndedProcesses(stem, true));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const bool present = access((std::string(kShmFolder) + ShmObjectName(cases[i].name)).c_str(), F_OK) == 0;
    EXPECT_EQ(!cases[i].goes, present) << cases[i].name;
    views[i].Close();
    (void)SharedMemory::Unlink(cases[i].name);
  }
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
  (void)SharedMemory::Unlink(name_, group_access);

  plat::testing::SetGlobalNamespaceRefused(true);
  EXPECT_EQ(EACCES, SharedMemory::Open(name_, 4096, ShmMode::kOpenOrCreate, &view).os_error());
  plat::testing::SetGlobalNamespaceRefused(false);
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
