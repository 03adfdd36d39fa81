/*
 * Checks the replies a process gives about itself against what the system reports independently.
 * Most tests build a request, call DescribeProcessCode on the test's own thread, copy the reply
 * bytes and decode them with Fields, Number, Text and Embedded. The expected values come from
 * getrlimit, dl_iterate_phdr, the task list, or threads and a child process the test starts
 * itself. Some tests change process-wide state, namely the counter-list slot, the foreign-dump
 * switch and the parking flags, so they must not run at the same time in one process.
 */
#include "exchange/describe/process_description.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/crash/task_facts.h"
#include "exchange/describe/module_version.h"
#include "exchange/diagnostics/logical_address.h"
#include "exchange/perf/performance_counter.h"
#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"
#include "foundation/shared/jovp_index.h"
#include "platform/testing/poll_until.h"
#include "platform/thread_id.h"
#include "platform/thread_start.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::exchange {
namespace {

using testing_util::Embedded;

// The counters register in this process's slot table, which goes with the test program.
::testing::Environment* const kProcessDescriptionCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

using records::QornLibClient;
using records::QornLibClientDecoder;

std::vector<u8> Reply(QornLibClient& reply) {
  return std::vector<u8>(reply.GetTxBuffer(), reply.GetTxBuffer() + reply.GetTxLength());
}

// The top-level fields of a record: number -> every value's bytes.
std::multimap<u32, std::vector<u8>> Fields(const std::vector<u8>& record) {
  std::multimap<u32, std::vector<u8>> out;
  QornLibClientDecoder d(record.data(), static_cast<i32>(record.size()));
  while (d.Next()) {
    // Fields of type '+' stay out of the map; the tests read nested records through Embedded
    // instead.
    if (d.GetType() == '+') continue;
    out.emplace(d.GetId(), std::vector<u8>(d.GetData(), d.GetData() + d.GetLength()));
  }
  return out;
}

// A missing field gives all ones, which is why the tests compare with ~0ull to see that a field is
// there. Shorter values are zero-extended: on a little-endian machine the bytes 01 00 00 00 give
// 1. Beyond 8 bytes the rest is ignored.
u64 Number(const std::multimap<u32, std::vector<u8>>& f, u32 id) {
  auto it = f.find(id);
  if (it == f.end()) return ~0ull;
  u64 v = 0;
  std::memcpy(&v, it->second.data(), std::min<size_t>(8, it->second.size()));
  return v;
}

std::string Text(const std::multimap<u32, std::vector<u8>>& f, u32 id) {
  auto it = f.find(id);
  if (it == f.end()) return "<none>";
  std::string s(it->second.begin(), it->second.end());
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

// Callers must have passed "Lane1" as the prefix and made the call on this same thread, since
// fields 111 and 112 are compared with those. A failed ASSERT here leaves only this helper; the
// calling test goes on.
void ExpectHeader(const std::vector<u8>& reply, i32 code) {
  ASSERT_GE(reply.size(), 8u);
  EXPECT_EQ(std::string(reply.begin(), reply.begin() + 4), "DATS");
  const auto f = Fields(reply);
  EXPECT_EQ(Number(f, 100), static_cast<u32>(code));
  EXPECT_EQ(Number(f, 110), plat::CurrentProcessId());
  EXPECT_EQ(Text(f, 111), "Lane1");
  EXPECT_EQ(Number(f, 112), plat::CurrentThreadId());
}

TEST(ProcessDescription, UnknownCodeWritesNothing) {
  QornLibClient request, reply;
  request.StartRecord("DATS");
  EXPECT_EQ(DescribeProcessCode(12345, request, reply, "Lane1"), 0);
  // The default case returns before the reply is started, so not even a header is written.
  EXPECT_EQ(reply.GetTxLength(), 0);
}

TEST(ProcessDescription, WorkingSetIsReportedAndNeverChanged) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_RSS, &before), 0);
  // The second round asks for new sizes in 2100 and 2101; both rounds must give the same answer
  // and leave the process limit as it was.
  for (bool withChange : {false, true}) {
    SCOPED_TRACE(withChange);
    QornLibClient request, reply;
    request.StartRecord("DATS");
    if (withChange) {
      request.AddLong(2100, 1000);
      request.AddLong(2101, 2000);
    }
    ASSERT_EQ(DescribeProcessCode(kDescribeWorkingSet, request, reply, "Lane1"), 1);
    const std::vector<u8> bytes = Reply(reply);
    ExpectHeader(bytes, kDescribeWorkingSet);
    const auto f = Fields(bytes);
    EXPECT_EQ(Number(f, 2100), 0u);
    // An unlimited size is sent as a 64-bit -1, which reads back unsigned as all ones.
    const u64 expected = before.rlim_cur == RLIM_INFINITY ? ~0ull : before.rlim_cur;
    EXPECT_EQ(Number(f, 2101), expected);
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_RSS, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  }
}

struct LoadedModule {
  uintptr_t base = 0;
  u64 size = 0;
};

// Works out the same lowest-to-highest segment range as the code under test, but from its own
// walk, keyed by base address. Modules without a loadable segment are left out on both sides, so
// the counts can be compared.
int CollectModules(dl_phdr_info* info, size_t, void* arg) {
  auto* out = static_cast<std::map<uintptr_t, LoadedModule>*>(arg);
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
    low = std::min<uintptr_t>(low, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    high = std::max<uintptr_t>(high, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz);
  }
  if (low < high) (*out)[low] = {low, high - low};
  return 0;
}

TEST(ProcessDescription, ModulesMatchTheLoaderAndCarryTheirVersionNote) {
  // Loads a module that carries the version note. It stays open until the end of the test, so that
  // the reply and the loader walk below both see it.
  void* handle = dlopen(VERSIONED_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  QornLibClient request, reply;
  request.StartRecord("DATS");
  ASSERT_EQ(DescribeProcessCode(kDescribeModules, request, reply, "Lane1"), 1);
  const std::vector<u8> bytes = Reply(reply);
  ExpectHeader(bytes, kDescribeModules);
  std::map<uintptr_t, LoadedModule> loaded;
  dl_iterate_phdr(&CollectModules, &loaded);
  std::map<uintptr_t, u64> listed;
  bool sawVersioned = false, sawLibc = false;
  for (const std::vector<u8>& modu : Embedded(bytes.data(), static_cast<i32>(bytes.size()))) {
    ASSERT_EQ(std::string(modu.begin(), modu.begin() + 4), "MODU");
    const auto f = Fields(modu);
    // Field 114 holds only the low 32 bits of the size, so the comparison at the end masks the
    // loader's size too.
    listed[Number(f, 113)] = Number(f, 114) & 0xFFFFFFFFu;
    EXPECT_EQ(Number(f, 111) & 0xFFFFFFFFu, 1u);
    EXPECT_EQ(Number(f, 112) & 0xFFFFFFFFu, 1u);
    const std::string path = Text(f, 116);
    if (path == VERSIONED_MODULE_PATH) {
      sawVersioned = true;
      EXPECT_EQ(Text(f, 117), "1.2-3.4");
      EXPECT_EQ(Text(f, 115), path.substr(path.rfind('/') + 1));
    }
    // The C library has no RSVER note, so its record must come without field 117.
    if (path.find("libc.so") != std::string::npos) {
      sawLibc = true;
      EXPECT_EQ(f.count(117), 0u);
    }
  }
  EXPECT_TRUE(sawVersioned);
  EXPECT_TRUE(sawLibc);
  // Equal counts come first: with them, a listed base the loader does not know means a loader base
  // is missing from the list, and the lookup below then yields size 0 and fails.
  ASSERT_EQ(listed.size(), loaded.size());
  for (const auto& [base, m] : loaded) EXPECT_EQ(listed[base], m.size & 0xFFFFFFFFu) << std::hex << base;
  dlclose(handle);
}

TEST(ProcessDescription, VersionTextLeavesBufferAloneWithoutNote) {
  char buffer[32] = "unchanged";
  EXPECT_FALSE(ModuleVersionText("/proc/self/exe-not-there", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "unchanged");
  ASSERT_TRUE(ModuleVersionText(VERSIONED_MODULE_PATH, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "1.2-3.4");
  // "1.2-3.4" needs 8 bytes with its terminator, so 4 are too few; the old content must survive
  // rather than be cut short.
  char tiny[4] = "abc";
  EXPECT_FALSE(ModuleVersionText(VERSIONED_MODULE_PATH, tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "abc");
}

TEST(ProcessDescription, CountersOfThisBuildAreListed) {
  ZunPerformanceCounter counter("describe.test");
  { ZunPerformanceScope run(&counter); }
  QornLibClient request, reply;
  request.StartRecord("DATS");
  ASSERT_EQ(DescribeProcessCode(kDescribeCounters, request, reply, "Lane1"), 1);
  const std::vector<u8> bytes = Reply(reply);
  ExpectHeader(bytes, kDescribeCounters);
  int zsta = 0;
  // Adds 1 for each embedded ZSTA record. Only a minimum is expected, so other counters in the
  // process do no harm.
  for (const auto& r : Embedded(bytes.data(), static_cast<i32>(bytes.size()))) zsta += std::string(r.begin(), r.begin() + 4) == "ZSTA";
  EXPECT_GE(zsta, 1);
}

TEST(ProcessDescription, CountersOfAnotherBuildGiveTheHeaderOnly) {
  using foundation::JovpIndex;
  ZunPerformanceCounter counter("describe.ours");
  // Read after the counter above exists and kept so that the slot can be put back once the reply
  // is built.
  const uintptr_t ours = JovpIndex::GetSlot(JovpIndex::kSlotCounterList);
  // Static storage, because the slot holds a bare pointer to this block, which must stay valid for
  // as long as the slot names it.
  alignas(16) static char foreign[128] = {};
  foreign[0] = 1;
  std::snprintf(foreign + 20, 32, "%s", "Feb  4 2021 18:42:02");
  JovpIndex::SetSlot(JovpIndex::kSlotCounterList, reinterpret_cast<uintptr_t>(foreign));
  // Follows each change of the slot, here and after the restore, so that a list remembered from
  // before is not used in place of the slot's new content.
  lw::exchange::testing::ForgetCounterList();
  QornLibClient request, reply;
  request.StartRecord("DATS");
  ASSERT_EQ(DescribeProcessCode(kDescribeCounters, request, reply, "Lane1"), 1);
  JovpIndex::SetSlot(JovpIndex::kSlotCounterList, ours);
  lw::exchange::testing::ForgetCounterList();
  const std::vector<u8> bytes = Reply(reply);
  ExpectHeader(bytes, kDescribeCounters);
  EXPECT_TRUE(Embedded(bytes.data(), static_cast<i32>(bytes.size())).empty());
}

// Where the test's own threads wait, so that their call chains can be recognised.
std::atomic<int> g_parked{0};
std::atomic<bool> g_release{false};
// Must not be inlined, as the dump test looks for return addresses inside this function. The count
// goes up before the wait, so a counted thread is already in here. The empty asm after the wait
// keeps that call from becoming a tail call, which would take this function off the call chain.
__attribute__((noinline)) void parked_here() {
  g_parked.fetch_add(1);
  g_release.wait(false);
  asm volatile("" ::: "memory");
}

TEST(ProcessDescription, ThreadDumpHasEveryTaskWithRegistersAndCallChains) {
  // Both flags are reset before the threads start; a leftover true in g_release would let them run
  // straight through.
  g_release = false;
  g_parked = 0;
  plat::Thread a([] { parked_here(); });
  plat::Thread b([] { parked_here(); });
  ASSERT_TRUE(plat::test_support::PollUntil([] { return g_parked.load() >= 2; }, std::chrono::seconds(30)));
  // The same two parked threads are dumped without and with holding, so both ways must give the
  // same tasks and call chains.
  for (i32 flags : {0, kDumpHoldThreads}) {
    SCOPED_TRACE(flags);
    QornLibClient request, reply;
    request.StartRecord("DATS");
    request.AddLong(601, static_cast<u32>(flags));
    ASSERT_EQ(DescribeProcessCode(kDescribeThreads, request, reply, "Lane1"), 1);
    const std::vector<u8> bytes = Reply(reply);
    ExpectHeader(bytes, kDescribeThreads);
    u32 tids[256];
    // The task list is the reference for completeness: every task must turn up as a THRD record,
    // the dumping thread included.
    const i32 tasks = ListTasks(0, tids, 256);
    std::set<u64> seen;
    int withParkedFrame = 0;
    char parkedModule[kModulePathSize];
    u32 parkedSection = 0;
    uintptr_t parkedOffset = 0;
    ASSERT_TRUE(GetLogicalAddress(reinterpret_cast<uintptr_t>(&parked_here), parkedModule, sizeof parkedModule,
                                  &parkedSection, &parkedOffset));
    for (const auto& thrd : Embedded(bytes.data(), static_cast<i32>(bytes.size()))) {
      ASSERT_EQ(std::string(thrd.begin(), thrd.begin() + 4), "THRD");
      const auto f = Fields(thrd);
      const u64 tid = Number(f, 100) & 0xFFFFFFFFu;
      seen.insert(tid);
      EXPECT_NE(Number(f, 3035), ~0ull);             // Eip
      EXPECT_EQ(Number(f, 3036) & 0xFFFFFFFF, 0x10007u);  // ContextFlags
      EXPECT_NE(Number(f, 3057), ~0ull);             // R15
      EXPECT_EQ(f.count(205), 1u);
      if (tid != plat::CurrentThreadId()) {
        // Field 102 is expected for the other threads only when they are held; the dumping thread
        // is exempt from the check.
        EXPECT_EQ(f.count(102), flags == kDumpHoldThreads ? 1u : 0u);
      }
      bool parked = false;
      for (const auto& call : Embedded(thrd.data(), static_cast<i32>(thrd.size()))) {
        const auto c = Fields(call);
        const uintptr_t pc = Number(c, 120);
        // A return address lies behind the call, hence strictly above the function's start. With a
        // start of 0x1000, 0x1001 to 0x107F are accepted. Module and section must match as well,
        // which checks the logical address in the call record.
        if (pc > reinterpret_cast<uintptr_t>(&parked_here) && pc < reinterpret_cast<uintptr_t>(&parked_here) + 128 &&
            Text(c, 124) == parkedModule && Number(c, 122) == parkedSection) {
          parked = true;
        }
      }
      if (parked) {
        ++withParkedFrame;
        EXPECT_NE(Number(f, 3045), ~0ull);  // StackLeft
        EXPECT_GT(Number(f, 3045), 0u);
        EXPECT_EQ(f.count(200), 1u);        // a plat::Thread knows its start routine
        EXPECT_EQ(Text(f, 203), parkedModule);
      }
    }
    // The set holds distinct ids, so a thread listed twice cannot stand in for a missing one.
    EXPECT_EQ(seen.size(), static_cast<size_t>(tasks));
    EXPECT_EQ(withParkedFrame, 2);
  }
  // The flag is set before the notify: a thread woken while it is still false would go back to
  // waiting, and the joins would never return.
  g_release = true;
  g_release.notify_all();
  a.join();
  b.join();
}

TEST(ProcessDescription, ForeignThreadsOnlyWhenAllowedAndWithoutOwnProcessFields) {
  // fork copies only the calling thread, so the child has a single thread and exactly one THRD
  // record is expected later.
  const pid_t child = fork();
  if (child == 0) {
    plat::test_support::StayUntilKilled();
  }
  ASSERT_GT(child, 0);
  QornLibClient request;
  request.StartRecord("DATS");
  request.AddLong(601, kDumpForeignProcess);
  request.AddLong(615, static_cast<u32>(child));
  {
    // With the switch off the request is still answered with 1, but the reply holds the header
    // alone. The same request is sent again below, so the switch is the only difference.
    QornLibClient reply;
    ASSERT_EQ(DescribeProcessCode(kDescribeThreads, request, reply, "Lane1"), 1);
    const std::vector<u8> bytes = Reply(reply);
    EXPECT_TRUE(Embedded(bytes.data(), static_cast<i32>(bytes.size())).empty());
  }
  AllowForeignThreadDumps(true);
  QornLibClient reply;
  ASSERT_EQ(DescribeProcessCode(kDescribeThreads, request, reply, "Lane1"), 1);
  // Turned off right after the call, so that later tests start with foreign dumps refused again.
  AllowForeignThreadDumps(false);
  const std::vector<u8> bytes = Reply(reply);
  const auto threads = Embedded(bytes.data(), static_cast<i32>(bytes.size()));
  // The child is killed and reaped before the record count is asserted, so a wrong count does not
  // leave it running.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(threads.size(), 1u);
  const auto f = Fields(threads[0]);
  EXPECT_EQ(Number(f, 100) & 0xFFFFFFFFu, static_cast<u32>(child));
  EXPECT_NE(Number(f, 3035), ~0ull);
  EXPECT_EQ(f.count(205), 1u);
  // Stack room (3045), the start routine's module (203) and call records are expected only for
  // threads of the answering process; a foreign thread still has its registers and field 205.
  EXPECT_EQ(f.count(3045), 0u);
  EXPECT_EQ(f.count(203), 0u);
  EXPECT_TRUE(Embedded(threads[0].data(), static_cast<i32>(threads[0].size())).empty());
}

}  // namespace
}  // namespace lw::exchange
