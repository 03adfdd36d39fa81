/*
 * Reports flow points through the public reporters and compares what reaches the log files, the
 * record table, the error hook and the error texts. The fixture supplies a scratch folder, a fixed
 * clock and a flags provider driven by g_flags, so a test picks its logs by setting g_flags before
 * it reports. Expected log lines are rebuilt from the same clock and thread id that the report
 * uses. Records and hook counters outlive a test, so exact counts need flow points that no other
 * test here reports.
 */
#include "exchange/diagnostics/flow_error.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exchange/diagnostics/debug_frame.h"
#include "exchange/diagnostics/diagnostics_test_util.h"
#include "exchange/diagnostics/flow_internal.h"
#include "exchange/testing/exchange_test_access.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/values/rdatetime_clock.h"
#include "foundation/values/rstring.h"
#include "platform/testing/fake_clock.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/xml_render.h"

namespace lw::exchange {
namespace {

using testing_util::DiagnosticsFolder;
using testing_util::Exists;
using testing_util::ReadFile;

constexpr i64 kFixedNowMs = 1781000000000;  // a fixed instant for the date column
u32 g_flags = 0;

// Poses as a known exchange. The id bytes run from 1 to 16, and the event flag is left out of
// g_flags throughout, so no report here goes on to the mesh library.
bool TestFlags(u32* flags, u8 installationId[16]) {
  *flags = g_flags;
  for (u8 i = 0; i < 16; ++i) installationId[i] = static_cast<u8>(i + 1);
  return true;
}

// Members are destroyed after TearDown, so the logs are reset while the folder and the fake clock
// still exist.
class FlowLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lw::exchange::testing::ResetFlowLogs();
    // ReadFlowFlags calls the provider anew for each report, so a test may change g_flags between
    // two reports.
    SetFlowFlagsProvider(&TestFlags);
    clock_.SetWallMs(kFixedNowMs);
    g_flags = 0;
  }
  void TearDown() override {
    lw::exchange::testing::ResetFlowLogs();
    SetFlowFlagsProvider(nullptr);
  }
  plat::test_support::FakeClock clock_;

  // The expected log line, built with the calling thread's id. It therefore matches only reports
  // made on the thread that calls it.
  static std::string Line(u32 flowPoint, i32 code, i32 kind) {
    char date[32];
    internal::FormatLogDate(kFixedNowMs, date);
    return "\n\n" + std::string(date) + "," + std::to_string(plat::CurrentThreadId()) + "," +
           std::to_string(flowPoint) + ",E," + std::to_string(code) + "," + std::to_string(kind) + "\n";
  }

  // GetFlowRecord creates a missing record with count 0, so this can't show that a flow point was
  // never reported; HasRecordOf does that.
  static i32 Count(u32 flowPoint, i32 code, i32 kind) {
    FlowRecordSnapshot s;
    EXPECT_TRUE(GetFlowRecord(flowPoint, code, kind, &s));
    return s.count;
  }

  static bool HasRecordOf(u32 flowPoint) {
    struct Find {
      u32 fp;
      bool found;
    } find{flowPoint, false};
    // The visitor runs while flowLock is held. It must not report or call GetFlowRecord, which
    // would take the same non-recursive mutex again.
    ForEachFlowRecord(
        [](const FlowRecordSnapshot& r, void* c) {
          auto* f = static_cast<Find*>(c);
          if (r.flowPoint == f->fp) f->found = true;
          return !f->found;
        },
        &find);
    return find.found;
  }

  // Counts this process's descriptors whose link under /proc/self/fd names the path. An entry that
  // vanishes while being read yields an empty path through the error_code overload instead of an
  // exception.
  static i32 OpenDescriptorsOn(const std::string& path) {
    i32 n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec).string() == path) ++n;
    }
    return n;
  }

  DiagnosticsFolder folder_;
};

// Checks the form and not the values, so the hour may fall anywhere in the day.
TEST_F(FlowLogTest, DateColumnIsTheCLocaleDayMonthYearTime) {
  char date[32];
  const size_t n = internal::FormatLogDate(kFixedNowMs, date);
  const std::string text(date, n);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-3][0-9]-[A-Z][a-z][a-z]-20[0-9][0-9] [0-2][0-9]:[0-5][0-9]\\.[0-5][0-9]")))
      << text;
}

TEST_F(FlowLogTest, KeptOpenLogWithFramesHoldsTheLineThenTheFrames) {
  g_flags = kFlowFlagLogKeptOpen | kFlowFlagLogFrames;
  DebugFrame outer("outer");
  DebugFrame inner("inner");
  ReportFlowPoint(998170206);
  EXPECT_EQ(1, OpenDescriptorsOn(folder_.File("FlowLog.txt")));  // kept open
  lw::exchange::testing::ResetFlowLogs();
  std::string expected = Line(998170206, 0, 2);
  // Frames are written innermost first, the reverse of their construction order.
  for (const DebugFrame* f : {&inner, &outer}) {
    records::QornLibClient record;
    f->Describe(&record, 0);
    expected += std::string(ToXmlIndented(record).GetText()) + "\n";
  }
  EXPECT_EQ(expected, ReadFile(folder_.File("FlowLog.txt")));
  struct stat st {};
  ASSERT_EQ(0, stat(folder_.File("FlowLog.txt").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(FlowLogTest, PerReportLogIsClosedAfterEachLine) {
  g_flags = kFlowFlagLogPerReport;
  // ReportErrno reads errno at the call, so nothing that could change it may come between these
  // two lines.
  errno = 2;
  ReportErrno(1001);
  ReportError(1002, -5, 0);
  EXPECT_EQ(0, OpenDescriptorsOn(folder_.File("FlowLog.txt")));
  EXPECT_EQ(Line(1001, 2, 8) + Line(1002, -5, 0), ReadFile(folder_.File("FlowLog.txt")));
}

TEST_F(FlowLogTest, WithoutLogFlagsNothingIsWrittenButTheReportIsCounted) {
  ReportFlowPoint(1003);
  ReportFlowPoint(1003);
  EXPECT_FALSE(Exists(folder_.File("FlowLog.txt")));
  // Both reports share the key (1003, 0, 2): ReportFlowPoint passes code 0 and kind 2.
  EXPECT_EQ(2, Count(1003, 0, 2));
  SetFlowFlagsProvider(nullptr);  // no exchange known: the flags count as 0
  g_flags = kFlowFlagLogPerReport;
  ReportFlowPoint(1003);
  EXPECT_FALSE(Exists(folder_.File("FlowLog.txt")));
  EXPECT_EQ(3, Count(1003, 0, 2));
}

TEST_F(FlowLogTest, AFileAboveTheCapIsEmptiedAtOpenOneAtTheCapIsNot) {
  g_flags = kFlowFlagLogPerReport;
  const std::string path = folder_.File("FlowLog.txt");
  const std::string line = Line(1004, 0, 2);
  // The two sizes sit on either side of the limit. A file of exactly the cap is appended to and
  // ends at cap plus one line; one byte more and it is emptied first, leaving one line.
  for (i64 size : {internal::kFlowLogCap, internal::kFlowLogCap + 1}) {
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(0, truncate(path.c_str(), size));  // sparse: no disk space needed
    ReportFlowPoint(1004);
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    const i64 expected = size == internal::kFlowLogCap ? size + static_cast<i64>(line.size())
                                                       : static_cast<i64>(line.size());
    EXPECT_EQ(expected, st.st_size) << size;
    unlink(path.c_str());
  }
}

TEST_F(FlowLogTest, AKeptOpenLogIsEmptiedWhenItGrowsPastTheCap) {
  g_flags = kFlowFlagLogKeptOpen;
  const std::string path = folder_.File("FlowLog.txt");
  ReportFlowPoint(1005);
  ASSERT_EQ(0, truncate(path.c_str(), internal::kFlowLogCap + 1));  // another writer grew it
  for (i32 i = 0; i < 300; ++i) ReportFlowPoint(1005);
  lw::exchange::testing::ResetFlowLogs();
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The bound allows at most 300 whole lines, those of the loop. The exact size stays open,
  // because the test doesn't fix which report notices the growth.
  EXPECT_LT(st.st_size, 300 * static_cast<i64>(Line(1005, 0, 2).size()) + 1);
}

TEST_F(FlowLogTest, PlantedFilesAreNeverWrittenThrough) {
  g_flags = kFlowFlagLogPerReport;
  const std::string path = folder_.File("FlowLog.txt");
  const std::string victim = folder_.File("victim.txt");
  for (testing_util::Plant plant : testing_util::kPlants) {
    ASSERT_TRUE(testing_util::PlantAt(plant, path, victim));
    ReportFlowPoint(1006);  // must neither write nor block
    EXPECT_EQ("keep", ReadFile(victim)) << static_cast<int>(plant);
    // Clears the path so that the next kind of plant can be put there.
    unlink(path.c_str());
  }
}

// The first report finds no file and sets the skip counter. The file is then created, ten reports
// use up the skips, and the next one opens it and writes.
TEST_F(FlowLogTest, AllLogIsWrittenOnlyWhenItExistsAndSkipsTenReportsAfterAFailedOpen) {
  const std::string path = folder_.File("FLowLogAll.txt");
  ReportFlowPoint(1007);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(internal::kAllLogSkips, lw::exchange::testing::AllLogSkipsLeft());
  close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  for (i32 i = 0; i < 10; ++i) ReportFlowPoint(1007);
  EXPECT_EQ("", ReadFile(path));  // the ten reports did not try
  DebugFrame frame("all log");
  ReportFlowPoint(1007);
  records::QornLibClient record;
  frame.Describe(&record, 0);
  // Frames follow whatever the flags say.
  EXPECT_EQ(Line(1007, 0, 2) + ToXmlIndented(record).GetText() + "\n", ReadFile(path));
}

// What the hook last received, kept as unsigned words so that each argument can be compared alike.
u32 g_flowHookArgs[4];
i32 g_flowHookCalls = 0;
void Hook(i32 fp, i32 code, i32 kind, i32 zero) {
  g_flowHookArgs[0] = static_cast<u32>(fp);
  g_flowHookArgs[1] = static_cast<u32>(code);
  g_flowHookArgs[2] = static_cast<u32>(kind);
  g_flowHookArgs[3] = static_cast<u32>(zero);
  ++g_flowHookCalls;
}

TEST_F(FlowLogTest, AnInstalledHookAloneReceivesTheReport) {
  g_flags = kFlowFlagLogPerReport;
  // The per-report log is switched on above, so a missing file afterwards shows that the report
  // stopped at the hook and didn't reach FlowError.
  foundation::JovpIndex::SetSlot(foundation::JovpIndex::kSlotFlowErrorHook, reinterpret_cast<uintptr_t>(&Hook));
  errno = 104;
  ReportWinSockError(1008);
  // The slot is process-wide. It is emptied before the checks, so later tests report to FlowError
  // again.
  foundation::JovpIndex::SetSlot(foundation::JovpIndex::kSlotFlowErrorHook, 0);
  EXPECT_EQ(1, g_flowHookCalls);
  EXPECT_EQ(1008u, g_flowHookArgs[0]);
  EXPECT_EQ(104u, g_flowHookArgs[1]);
  EXPECT_EQ(1u, g_flowHookArgs[2]);
  EXPECT_EQ(0u, g_flowHookArgs[3]);
  EXPECT_FALSE(Exists(folder_.File("FlowLog.txt")));
  EXPECT_FALSE(HasRecordOf(1008));
}

// For kind 4 FlowError replaces the code with 0 in the key, so codes 5 and 6 add up in one record,
// and GetFlowRecord maps 77 to that same key.
TEST_F(FlowLogTest, UnkeyedCodesShareOneRecord) {
  ReportError(1009, 5, kFlowKindOsUnkeyed);
  ReportError(1009, 6, kFlowKindOsUnkeyed);
  EXPECT_EQ(2, Count(1009, 0, kFlowKindOsUnkeyed));
  EXPECT_EQ(2, Count(1009, 77, kFlowKindOsUnkeyed));  // any code names the same record
}

TEST_F(FlowLogTest, ConcurrentReportsLoseNoCount) {
  constexpr i32 kThreads = 8;
  constexpr i32 kReports = 10000;
  g_flags = kFlowFlagLogPerReport;  // the per-report open and close race with each other too
  std::vector<std::thread> threads;
  for (i32 t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Since 100 is even, the parity of i fixes the code each thread gives a flow point: even t
      // reports 2000 with code 0, odd t with code 1. Each thread thus adds 100 to one code of each
      // flow point.
      for (i32 i = 0; i < kReports; ++i) ReportError(2000 + static_cast<u32>((i + t) % 100), i % 2, kFlowKindOs);
    });
  }
  for (std::thread& th : threads) th.join();
  for (u32 fp = 2000; fp < 2100; ++fp) {
    // 8 * 10000 / 200 = 400 per key, made of 4 threads times 100 reports. This holds only while
    // kThreads is even, since even and odd threads feed different codes.
    for (i32 code = 0; code < 2; ++code) EXPECT_EQ(kThreads * kReports / 200, Count(fp, code, kFlowKindOs)) << fp;
  }
  EXPECT_EQ(0, OpenDescriptorsOn(folder_.File("FlowLog.txt")));
}

// The cases cover each way out of ErrorTextFor: 29 lies in the gap of the SQLite table, code 0 is
// empty even for SQLite, and 99999 gets the C library's "Unknown error" text, which is turned into
// an empty one.
TEST(FlowErrorText, ByKind) {
  struct Case {
    i32 code;
    i32 kind;
    const char* text;
  } cases[] = {
      {29, kFlowKindSqlite, "SQLITE other error 29"},
      {0, kFlowKindSqlite, ""},
      {5, kFlowKindSqlite, "SQLITE_BUSY The database file is locked"},
      {101, kFlowKindSqlite, "SQLITE_DONE sqlite3_step() has finished executing"},
      {2, kFlowKindNone, ""},
      {2, kFlowKindErrno, ""},
      {2, kFlowKindOs, "No such file or directory"},
      {2, kFlowKindOsUnkeyed, "No such file or directory"},
      {99999, kFlowKindOs, ""},
  };
  for (const Case& c : cases) {
    char text[kErrorTextSize];
    ErrorTextFor(c.code, c.kind, text);
    EXPECT_STREQ(c.text, text) << c.code << " " << c.kind;
  }
  char text[kErrorTextSize];
  const std::string longText(2000, 'x');
  CopyErrorText(text, longText.c_str());
  // 2000 characters are cut to 811, leaving the last of the 812 bytes for the terminator.
  EXPECT_EQ(kErrorTextSize - 1, std::strlen(text));
}

}  // namespace
}  // namespace lw::exchange
