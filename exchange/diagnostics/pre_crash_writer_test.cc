/*
 * Checks the pre-crash report from the refused copy to the finished file. The fixture tests run in
 * this process with a fake clock, so they can step over the report interval and count pauses
 * without waiting. They compare the text with values computed here, probe both sides of the time
 * limit and put obstacles at the report's path. The last test starts a separate program and reads
 * the report it leaves in its folder.
 */
#include "exchange/diagnostics/pre_crash_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/diagnostics/debug_frame.h"
#include "exchange/diagnostics/diagnostics_test_util.h"
#include "exchange/testing/exchange_test_access.h"
#include "foundation/system/checked_copy.h"
#include "foundation/system/pre_crash_report.h"
#include "foundation/values/rstring.h"
#include "platform/process_spawn.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/poll_until.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/xml_render.h"

namespace lw::exchange {
namespace {

using testing_util::DiagnosticsFolder;
using testing_util::Exists;
using testing_util::ReadFile;

// Stores the index it is called with in field 99, so the report shows the order in which the
// frames were visited.
void IndexCallback(void*, records::QornLibClient* record, i32 index) { record->AddLong(99, static_cast<u32>(index)); }

std::string ExePath() {
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // gives an empty path.
  char b[4096];
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
}

// The writer and the report limit belong to the whole process. Each test therefore starts with a
// fresh limit, or a report from an earlier test could suppress its own, and both are reset
// afterwards.
class PreCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDiagnostics();
    lw::exchange::testing::ResetReportLimit();
  }
  void TearDown() override {
    foundation::SetPreCrashReportWriter(nullptr);
    lw::exchange::testing::ResetReportLimit();
  }
  std::string ReportPath() const { return folder_.File("CrashPre_" + std::to_string(getpid()) + ".txt"); }

  DiagnosticsFolder folder_;
  plat::test_support::FakeClock clock_;  // the pause for the other streams takes no time
};

// Mirrors LineBuilder::Ptr: 0x7FFC10 becomes 00000000007FFC10.
std::string Pointer(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  return b;
}

std::string FrameXml(const DebugFrame& frame, i32 index) {
  records::QornLibClient record;
  frame.Describe(&record, index);
  return ToXmlIndented(record).GetText();
}

TEST_F(PreCrashTest, ARefusedCopyWritesTheFramesRegistersAndCallStack) {
  DebugFrame first("first frame");
  first.SetCallback(nullptr, &IndexCallback);
  DebugFrame second("second frame");
  second.SetCallback(nullptr, &IndexCallback);
  char target[4] = {};
  const char source[4] = "abc";
  EXPECT_FALSE(foundation::CheckedCopy(target, source, -1));  // the caller goes on without the copy
  EXPECT_EQ(clock_.Sleeps(), std::vector<u32>{2000});

  const std::string text = ReadFile(ReportPath());
  char tid[16];
  std::snprintf(tid, sizeof tid, "%8.8x", plat::CurrentThreadId());
  // The empty label leaves two line breaks after the one that ends the star line. The frame
  // declared last comes first, with index 0, and each frame's XML stands between two line breaks.
  const std::string head = "*********************************\n\n\nPid=" + std::to_string(getpid()) + " Tid=" + tid +
                           "\npTrg=" + Pointer(target) + " TrgLen=-2 pSrc=" + Pointer(source) +
                           " SrcLen=-1\nQeDebug FlowDataBase\n" + "\n" + FrameXml(second, 0) + "\n" + "\n" +
                           FrameXml(first, 1) + "\n";
  // This has to be an ASSERT: substr below throws when the text is shorter than the head.
  ASSERT_EQ(head, text.substr(0, head.size()));
  const std::string rest = text.substr(head.size());
  EXPECT_TRUE(std::regex_search(rest, std::regex("^SegGs=[0-9A-F]{16} ")));
  const size_t stack = rest.find("\n##Call Stack:\nAddress   Frame     Logical addr  Module\n");
  ASSERT_NE(std::string::npos, stack);
  // The first frame line names this program.
  const std::string header = "\n##Call Stack:\nAddress   Frame     Logical addr  Module\n";
  const size_t lineStart = stack + header.size();
  const std::string line = rest.substr(lineStart, rest.find('\n', lineStart) - lineStart);
  // The program's path goes into a pattern, so its dots and plus signs are escaped; otherwise a
  // dot would match any character and a plus would act as a repeat.
  EXPECT_TRUE(std::regex_match(line, std::regex("[0-9A-F]{16}  [0-9A-F]{16}  [0-9A-F]{4}:[0-9A-F]{8} " +
                                                std::regex_replace(ExePath(), std::regex("[.+]"), "\\$&"))))
      << line;
  struct stat st {};
  ASSERT_EQ(0, stat(ReportPath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(PreCrashTest, OneReportAndOnePausePerMinute) {
  char target[4] = {};
  const u64 first_at = plat::MonotonicNs();
  EXPECT_FALSE(foundation::CheckCopyArgs("first", target, nullptr, 3));
  ASSERT_TRUE(Exists(ReportPath()));
  // With the first file gone, a file found after the second refusal could only come from that
  // refusal.
  unlink(ReportPath().c_str());
  const u64 ms = 1000000;
  // One millisecond short of the interval, at 59999 ms, the refusal stays silent; at exactly 60000
  // ms the next one is reported.
  clock_.SetMonotonicNs(first_at + (internal::kReportIntervalMs - 1) * ms);
  EXPECT_FALSE(foundation::CheckCopyArgs("second", target, nullptr, 3));
  EXPECT_FALSE(Exists(ReportPath()));
  EXPECT_EQ(1u, clock_.SleepCount());
  clock_.SetMonotonicNs(first_at + internal::kReportIntervalMs * ms);
  {
    // The old text is meant to outlast the new one, so its tail would show if the file were
    // overwritten without being emptied. The inner block closes the stream before the report is
    // written.
    std::ofstream(ReportPath()) << "an older report that is longer than the new one will be, by a good margin";
  }
  EXPECT_FALSE(foundation::CheckCopyArgsBounded("third", target, 2, target, 3));
  const std::string text = ReadFile(ReportPath());
  EXPECT_EQ(0u, text.find("*********************************\nthird\n\nPid="));
  EXPECT_NE(std::string::npos, text.find(" TrgLen=2 "));
  EXPECT_EQ(std::string::npos, text.find("older report"));
  EXPECT_EQ(2u, clock_.SleepCount());
}

TEST_F(PreCrashTest, PlantedFilesAreNeverWrittenThrough) {
  const std::string victim = folder_.File("victim.txt");
  const std::string path = ReportPath();
  for (testing_util::Plant plant : testing_util::kPlants) {
    ASSERT_TRUE(testing_util::PlantAt(plant, path, victim));
    // Without this reset the second and later plants would be stopped by the report limit and the
    // file would never be opened.
    lw::exchange::testing::ResetReportLimit();
    char target[4] = {};
    EXPECT_FALSE(foundation::CheckedCopy(target, nullptr, 4));  // must neither write nor block
    EXPECT_EQ("keep", ReadFile(victim)) << static_cast<int>(plant);
    unlink(path.c_str());
  }
  EXPECT_EQ(3u, clock_.SleepCount());  // the pause still takes place
}

// Waits at most 30 s for the child; kills it when it does not end.
int WaitBounded(pid_t pid) {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs; an error gives -1 and ends the polling
  // too.
  if (!plat::test_support::PollUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(5))) {
    kill(pid, SIGKILL);
    // The blocking wait collects the killed child so that it does not remain as a zombie. The -1
    // returned next has its low seven bits set, so WIFEXITED is false for it and the caller's
    // assertion fails.
    waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

TEST(PreCrashProcess, AProgramWritesItsReportIntoItsWorkingFolder) {
  DiagnosticsFolder folder;
  SetDiagnosticsFolder(nullptr);  // the child's own default: its working folder
  pid_t pid = 0;
  ASSERT_TRUE(plat::Spawn(DIAG_PROBE_PATH, {folder.path()}, &pid).ok());
  const int status = WaitBounded(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::string text = ReadFile(folder.path() + "/CrashPre_" + std::to_string(pid) + ".txt");
  const size_t inner = text.find("probe inner");
  const size_t outer = text.find("probe outer");
  ASSERT_NE(std::string::npos, inner) << text;
  // Inner frames are listed before outer ones.
  EXPECT_LT(inner, outer);
  EXPECT_NE(std::string::npos, text.find("Pid=" + std::to_string(pid) + " "));
  char probe[4096];
  // The report is searched for the resolved path, so links in the configured one are followed
  // first.
  ASSERT_NE(nullptr, realpath(DIAG_PROBE_PATH, probe));
  EXPECT_NE(std::string::npos, text.find(std::string(" ") + probe + "\n")) << text;
}

}  // namespace
}  // namespace lw::exchange
