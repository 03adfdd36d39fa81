#include "foundation/shared/jovp_index.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime_folder.h"
#include "platform/shared_memory.h"
#include "platform/testing/platform_test_access.h"
#include "platform/thread_id.h"

using namespace lw::foundation;

namespace {

std::string ObjectPath(const char* name) { return "/dev/shm" + plat::ShmObjectName(name); }

std::string GlobalNameOf(pid_t pid) { return "Global\\JovpIndex_" + std::to_string(pid); }

// Runs `body` in a forked child (a fresh process with its own table) and returns its exit code.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

struct Module {
  void (*set)(u32, uintptr_t);
  uintptr_t (*get)(u32);
  uintptr_t* (*view)();
};

Module Load(const char* tag) {
  std::string path = std::string(JOVP_TEST_MODULE_DIR) + "/libjovp_test_module_" + tag + ".so";
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(nullptr, h) << dlerror();
  Module m{};
  if (h == nullptr) return m;
  m.set = reinterpret_cast<void (*)(u32, uintptr_t)>(dlsym(h, "jovp_module_set_slot"));
  m.get = reinterpret_cast<uintptr_t (*)(u32)>(dlsym(h, "jovp_module_get_slot"));
  m.view = reinterpret_cast<uintptr_t* (*)()>(dlsym(h, "jovp_module_view"));
  auto set_instance = reinterpret_cast<void (*)(const char*)>(dlsym(h, "jovp_module_set_instance"));
  EXPECT_NE(nullptr, set_instance);
  if (set_instance != nullptr) set_instance(plat::ShmInstancePrefix().c_str());
  return m;
}

TEST(JovpIndexTest, SeparatelyLoadedModulesShareOneTable) {
  Module a = Load("a"), b = Load("b");
  ASSERT_TRUE(a.set && b.set && a.get && b.view);
  a.set(0, 0);
  int object = 0;
  auto x = reinterpret_cast<uintptr_t>(&object);
  b.set(JovpIndex::kSlotStringLock, x);
  EXPECT_EQ(x, a.get(JovpIndex::kSlotStringLock));
  EXPECT_EQ(x, JovpIndex::GetSlot(JovpIndex::kSlotStringLock));
  // Each module maps the table itself: three views of one table.
  EXPECT_NE(a.view(), b.view());
  EXPECT_NE(JovpIndex::View(), a.view());

  // Slot 0 is written only by the call that creates the table.
  b.set(0, 77);
  EXPECT_EQ(0u, JovpIndex::GetSlot(0));
  // The first of two competing initialisers wins.
  EXPECT_EQ(0u, JovpIndex::CompareExchangeSlot(JovpIndex::kSlotDebugFrames, 0, 5));
  EXPECT_EQ(5u, JovpIndex::CompareExchangeSlot(JovpIndex::kSlotDebugFrames, 0, 6));
  EXPECT_EQ(5u, a.get(JovpIndex::kSlotDebugFrames));
  // Slots outside the table are ignored.
  JovpIndex::SetSlot(JovpIndex::kSlotCount, 1);
  EXPECT_EQ(0u, JovpIndex::GetSlot(JovpIndex::kSlotCount));
  EXPECT_EQ(0u, JovpIndex::GetSlot(0xFFFFFFFF));
}

TEST(JovpIndexTest, TableIsOwnerOnlyAndNamedAfterTheProcess) {
  JovpIndex::SetSlot(0, 0);
  char name[64];
  JovpIndex::GlobalName(name, sizeof name);
  EXPECT_EQ(GlobalNameOf(getpid()), name);
  struct stat st {};
  ASSERT_EQ(0, stat(ObjectPath(name).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(geteuid(), st.st_uid);
}

TEST(JovpIndexTest, ForkedChildGetsItsOwnTableStartingFromTheParentsSlots) {
  JovpIndex::SetSlot(JovpIndex::kSlotEnvironmentPool, 1234);
  int code = InChild([] {
    if (JovpIndex::GetSlot(JovpIndex::kSlotEnvironmentPool) != 1234) return 1;
    JovpIndex::SetSlot(JovpIndex::kSlotEnvironmentPool, 99);
    char name[64];
    JovpIndex::GlobalName(name, sizeof name);
    if (GlobalNameOf(getpid()) != name || access(ObjectPath(name).c_str(), F_OK) != 0) return 2;
    (void)plat::SharedMemory::Unlink(name);  // _exit skips the removal at exit
    return 0;
  });
  EXPECT_EQ(0, code);
  EXPECT_EQ(1234u, JovpIndex::GetSlot(JovpIndex::kSlotEnvironmentPool));
}

TEST(JovpIndexTest, FallsBackToTheLocalNameWithoutTheGlobalNamespace) {
  int code = InChild([] {
    plat::testing::SetGlobalNamespaceRefused(true);
    JovpIndex::SetSlot(JovpIndex::kSlotCounterList, 8);
    char global[64], local[64];
    JovpIndex::GlobalName(global, sizeof global);
    JovpIndex::LocalName(local, sizeof local);
    if (JovpIndex::GetSlot(JovpIndex::kSlotCounterList) != 8) return 1;
    if (access(ObjectPath(local).c_str(), F_OK) != 0) return 2;
    if (access(ObjectPath(global).c_str(), F_OK) == 0) return 3;
    (void)plat::SharedMemory::Unlink(local);
    return 0;
  });
  EXPECT_EQ(0, code);
}

// A table under the pid of a new process, left by an ended process with the same pid: its addresses
// mean nothing and must not be used, whether or not something still holds the old object open.
TEST(JovpIndexTest, StaleTableWithTheSamePidIsReset) {
  for (bool still_held : {false, true}) {
    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(9);
      // (The child starts from its parent's slots, never from the planted ones.)
      bool clean = JovpIndex::GetSlot(JovpIndex::kSlotFlowErrorHook) != 0xDEAD &&
                   JovpIndex::GetSlot(JovpIndex::kSlotStringLock) != 0xBEEF;
      _exit(clean ? 0 : 1);
    }
    close(go[0]);
    // Plant the table the child will find, with a foreign stamp and addresses in its slots.
    plat::SharedMemory planted;
    ASSERT_TRUE(plat::SharedMemory::Open(GlobalNameOf(child), JovpIndex::kTableBytes,
                                         plat::ShmMode::kOpenOrCreate, &planted)
                    .ok());
    auto* slots = reinterpret_cast<uintptr_t*>(planted.data());
    slots[JovpIndex::kSlotFlowErrorHook] = 0xDEAD;
    slots[JovpIndex::kSlotStringLock] = 0xBEEF;
    slots[JovpIndex::kSlotCount] = static_cast<uintptr_t>(child);  // right pid, wrong start time
    slots[JovpIndex::kSlotCount + 1] = 1;
    if (!still_held) planted.Close();
    ASSERT_EQ(1, write(go[1], "g", 1));
    close(go[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "still_held=" << still_held;
    planted.Close();
    (void)plat::SharedMemory::Unlink(GlobalNameOf(child));
  }
}

// Anyone may plant an object under the predictable name of a process's table before the process starts.
// The process then keeps a slot table all the same, under a private name of its own user.
TEST(JovpIndexTest, PlantedNameGivesAPrivateTableNotNone) {
  // The key of the private names lives in the runtime folder: this test's own.
  char runtime[] = "/tmp/lwjovp-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(runtime));
  int go[2];
  ASSERT_EQ(0, pipe(go));
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    plat::SetRuntimeFolder(runtime);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(9);
    JovpIndex::SetSlot(JovpIndex::kSlotCounterList, 0);  // forget the parent's slot
    JovpIndex::SetSlot(JovpIndex::kSlotCounterList, 31);
    if (JovpIndex::View() == nullptr || JovpIndex::GetSlot(JovpIndex::kSlotCounterList) != 31) _exit(1);
    // "<name>.p<uid>.<16 hex>" beside the planted one.
    const std::string stem = plat::ShmObjectName(GlobalNameOf(getpid())).substr(1) + ".p" + std::to_string(geteuid()) + ".";
    DIR* dir = opendir(plat::kShmFolder);
    int found = 0;
    while (dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
      const std::string name = e->d_name;
      if (name.size() == stem.size() + 16 && name.compare(0, stem.size(), stem) == 0) {
        ++found;
        (void)shm_unlink(("/" + name).c_str());
      }
    }
    if (dir != nullptr) closedir(dir);
    _exit(found == 1 ? 0 : 2);
  }
  close(go[0]);
  // World-writable, as a planted object would be to be of any use to its planter.
  const std::string planted = plat::ShmObjectName(GlobalNameOf(child));
  int fd = shm_open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, fchmod(fd, 0666));
  ASSERT_EQ(0, ftruncate(fd, JovpIndex::kTableBytes));
  ASSERT_EQ(1, write(go[1], "g", 1));
  close(go[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(fd);
  (void)shm_unlink(planted.c_str());
  (void)unlink((std::string(runtime) + "/shm-names.key").c_str());
  (void)rmdir(runtime);
}

TEST(JovpIndexTest, TablesOfEndedProcessesAreRemoved) {
  auto run_child = [] {
    pid_t pid = fork();
    if (pid == 0) {
      JovpIndex::SetSlot(0, 0);
      _exit(JovpIndex::View() != nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return pid;
  };
  pid_t first = run_child();
  const std::string left_behind = ObjectPath(GlobalNameOf(first).c_str());
  ASSERT_EQ(0, access(left_behind.c_str(), F_OK));  // a killed process would leave it just so
  pid_t second = run_child();  // creating its own table sweeps the first one away
  EXPECT_NE(0, access(left_behind.c_str(), F_OK));
  (void)plat::SharedMemory::Unlink(GlobalNameOf(second));
}

}  // namespace
