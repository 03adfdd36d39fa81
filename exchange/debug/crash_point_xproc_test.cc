// A crash point from the control file ends a child process by a real SIGSEGV at the hit it names, and
// the child's trace ring and text trace say where.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/debug/query_exchange_debug.h"
#include "exchange/diagnostics/diagnostics_test_util.h"
#include "exchange/ring/ring_records.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/testing/poll_until.h"

namespace lw::exchange {
namespace {

::testing::Environment* const kCrashPointXprocCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

// Whether `needle` is the text (field 120) of a record in the ring.
bool RingHolds(const Ring& ring, const std::string& needle) {
  u32 cursor = 0;
  for (int n = 0; n < 1000; ++n) {
    records::QornLibClient r;
    if (ReadNextRecord(ring, &cursor, &r, 0) != kReadDelivered) return false;
    char text[200] = {};
    r.GetText(120, text, sizeof text, 1);
    if (needle == text) return true;
  }
  return false;
}

TEST(CrashPointXprocTest, TheThirdCheckEndsTheProcessBySegvAndTheTraceSaysWhere) {
  testing_util::DiagnosticsFolder dir;
  {
    std::ofstream ctl(dir.File("QueryExchangeDebug.ctl"));
    ctl << "82010 crash Rt Dt 3\n82010 sleep Other Dt 5\n";
  }
  testing::ChildPipes pipes;
  const std::string ctl_path = dir.File("QueryExchangeDebug.ctl");
  const pid_t child = testing::Fork([&] {
    // The default action, not a sanitizer's report: the test looks for the signal itself. No core file.
    signal(SIGSEGV, SIG_DFL);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    QueryExchangeDebug::Options options;
    options.control_file = ctl_path;
    QueryExchangeDebug debug(nullptr, options);
    if (debug.crash_points().Count() != 2) return 10;
    if (debug.StartTrace(nullptr, 1u << 16) != 1) return 11;
    debug.OpenTraceFile("crash.txt");
    pipes.SayReady(static_cast<char>(debug.trace_ring().fd()));
    pipes.AwaitRelease();
    for (char check = '1'; check <= '5'; ++check) {
      pipes.SayReady(check);
      debug.CheckCrashPoint(1, "rt", "DT");
    }
    testing::RemoveOwnSlotTable();
    return 0;
  });
  // Only the child writes the ready pipe: its end tells the parent the child is gone.
  close(pipes.ready[1]);
  pipes.ready[1] = -1;
  const char fd = pipes.AwaitReady();
  ASSERT_NE(fd, 0);
  // The child's trace ring, mapped while it lives so that it outlasts the crash.
  const u32 size = 1u << 16;
  const u32 map_size = size + 4096;
  const std::string path = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(static_cast<int>(fd));
  const int ring_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(ring_fd, 0) << path;
  void* view = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, ring_fd, 0);
  close(ring_fd);
  ASSERT_NE(view, MAP_FAILED);
  pipes.Release();

  char last = 0;
  for (char c; (c = pipes.AwaitReady()) != 0;) last = c;
  int status = 0;
  plat::test_support::PollUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                std::chrono::milliseconds(testing::kBoundMs), std::chrono::milliseconds(5));
  testing::RemoveObjectsOf(child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  EXPECT_EQ(last, '3');

  u8* base = static_cast<u8*>(view);
  const Ring ring(reinterpret_cast<RingHeader*>(base + size), nullptr, base, base + map_size);
  ASSERT_TRUE(ring.valid());
  EXPECT_TRUE(RingHolds(ring, "WARNING. CrashPoints Active"));
  EXPECT_TRUE(RingHolds(ring, "Forced Crash at Rt.Dt"));
  munmap(view, map_size);
  std::stringstream text;
  text << std::ifstream(dir.File("crash.txt")).rdbuf();
  EXPECT_NE(text.str().find("Forced Crash at Rt.Dt"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace lw::exchange
