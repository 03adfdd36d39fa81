// Crash reports of real processes: the fixture program installs the reports, starts threads and faults
// as its role says (started through posix_spawn by HelperProcess); the test checks how it died and what
// it wrote.
#include "exchange/crash/crash_reports.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/mall/mall.h"
#include "exchange/stack/code_address_name.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "platform/testing/helper_process.h"

namespace lw::exchange {
namespace {

using testing_util::Embedded;
using testing_util::TempFolder;

using plat::test_support::HelperProcess;

constexpr u32 kDeadlineMs = 10000;

// The sanitizers leave these signals to the program under test.
void LeaveSignalsToUs() {
  setenv("ASAN_OPTIONS",
         "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:allow_user_segv_handler=1:"
         "detect_leaks=0",
         1);
}

struct Crash {
  int status = 0;
  std::string pid;
  std::string funcAddress;  // "func" line: the faulting function's address and code bytes
  std::string funcBytes;
  std::string page;
  std::string report;
  std::string reportPath;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Crash RunFixture(const TempFolder& folder, const std::vector<std::string>& roleAndOptions) {
  LeaveSignalsToUs();
  Crash c;
  HelperProcess child;
  std::vector<std::string> args{folder.path()};
  args.insert(args.end(), roleAndOptions.begin(), roleAndOptions.end());
  EXPECT_TRUE(child.Start(CRASH_FIXTURE_PATH, args).ok());
  std::string line;
  while (child.ReadLine(&line, kDeadlineMs)) {
    if (line.rfind("pid ", 0) == 0) c.pid = line.substr(4);
    if (line.rfind("page ", 0) == 0) c.page = line.substr(5);
    if (line.rfind("func ", 0) == 0) {
      std::istringstream words(line.substr(5));
      words >> c.funcAddress >> c.funcBytes;
    }
  }
  EXPECT_TRUE(child.WaitExit(&c.status, kDeadlineMs)) << "the crashing child did not end in time";
  // A process that dies by a signal leaves its slot table; the test removes it with the child.
  if (!c.pid.empty()) {
    (void)plat::SharedMemory::Unlink("Global\\JovpIndex_" + c.pid);
    (void)plat::SharedMemory::Unlink("JovpIndexProc_" + c.pid);
  }
  c.reportPath = folder.File("Crash_" + c.pid + ".txt");
  c.report = ReadAll(c.reportPath);
  return c;
}

int Count(const std::string& text, const std::regex& re) {
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

void ExpectEverySection(const std::string& r) {
  for (const char* section : {"\n\n************** Crash at ", " PC=", "Thread=", "  Pid=", "Esp=", "R8=", "EIP Stream: ",
                              "\nCall Stack\n", "## Memory Overview\n", "\nTotal Commit=", "\nTotal Reserve=",
                              "MemoryLoad=", "\nTotalPhysical=", "\nAvailPhysical=", "\nTotalPageFile=",
                              "\nAvailPageFile=", "\nTotalVirtual=", "\nAvailVirtual="}) {
    EXPECT_NE(r.find(section), std::string::npos) << "missing " << section;
  }
}

// The code bytes the report shows at the PC are the bytes of the function the child named.
void ExpectCodeBytesOfFunction(const Crash& c) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(c.report, m, std::regex("PC=([0-9A-F]{16})")));
  const u64 pc = std::stoull(m[1].str(), nullptr, 16);
  const u64 func = std::stoull(c.funcAddress, nullptr, 16);
  ASSERT_GE(pc, func);
  ASSERT_LT(pc, func + 200);
  ASSERT_TRUE(std::regex_search(c.report, m, std::regex("EIP Stream: ([0-9a-f,]*)\n")));
  std::string bytes = m[1].str();
  bytes.erase(std::remove(bytes.begin(), bytes.end(), ','), bytes.end());
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(c.funcBytes.substr((pc - func) * 2, bytes.size()), bytes);
}

// Names come from the modules' symbol tables: a function of this very program is found by its address.
// The name checks below are made in every build, so a look-up that stops finding names fails them.
bool NamesAvailable() {
  CodeAddressName name;
  return LookupCodeAddress(reinterpret_cast<uintptr_t>(&NamesAvailable), &name) && name.found;
}

struct SignalCase {
  const char* role;
  int signal;
  const char* code;
  const char* function;  // the faulting function, or null
  int threads;           // thread blocks: main, two parked threads and any the role adds
};

void PrintTo(const SignalCase& k, std::ostream* os) { *os << k.role; }

class CrashReportTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CrashReportTest, DiesBySameSignalAfterFullReport) {
  const SignalCase& k = GetParam();
  TempFolder folder;
  const Crash c = RunFixture(folder, {k.role});
  ASSERT_TRUE(WIFSIGNALED(c.status)) << "exit status " << c.status;
  EXPECT_EQ(WTERMSIG(c.status), k.signal);
  ASSERT_FALSE(c.report.empty()) << "no report at " << c.reportPath;
  struct stat st {};
  ASSERT_EQ(::stat(c.reportPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(c.report.find(std::string(" EC= ") + k.code + " PC="), std::string::npos) << c.report.substr(0, 400);
  ExpectEverySection(c.report);
  EXPECT_EQ(Count(c.report, std::regex("\nThread=[0-9a-f]{8}\n")), k.threads);
  EXPECT_EQ(Count(c.report, std::regex(R"(\n\*\* Section ended by a fault)")), 0);
  if (!c.funcAddress.empty()) ExpectCodeBytesOfFunction(c);
  if (k.function != nullptr) {
    EXPECT_TRUE(NamesAvailable());
    // Names are undecorated: the qualified name with its parameters.
    EXPECT_TRUE(std::regex_search(c.report, std::regex(std::string("\n    FuncName=[^\n]*\\b") + k.function + "\\(")))
        << k.function;
  }
  // The parked threads' call stacks name the fixture's own module.
  EXPECT_NE(c.report.find("lw-crash-fixture"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, CrashReportTest,
    ::testing::Values(SignalCase{"null-read", SIGSEGV, "c0000005", "ReadNull", 3},
                      SignalCase{"trap", SIGILL, "c000001d", "Trap", 3},
                      SignalCase{"divide", SIGFPE, "c0000094", "Divide", 3},
                      SignalCase{"breakpoint", SIGTRAP, "80000003", "Breakpoint", 3},
                      SignalCase{"bus", SIGBUS, "c0000006", "ReadPastFile", 3},
                      SignalCase{"abort", SIGABRT, "40000015", nullptr, 3},
                      SignalCase{"throw", SIGABRT, "e06d7363", nullptr, 3},
                      SignalCase{"overflow", SIGSEGV, "c00000fd", "Recurse", 4},
                      SignalCase{"two-faults", SIGSEGV, "c0000005", "ReadNull", 4}),
    [](const ::testing::TestParamInfo<SignalCase>& info) {
      std::string name = info.param.role;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

TEST(CrashReports, WriteFaultNamesAccessAddressAndShowsPageInaccessible) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"write-none"});
  ASSERT_TRUE(WIFSIGNALED(c.status));
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
  ExpectEverySection(c.report);
  // Write access (P0 = 1) at the page's address (P1).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(c.report, m, std::regex(" EC= c0000005 PC=[0-9A-F]{16} Param=2  P0=00000001  P1=([0-9a-f]+) ")));
  EXPECT_EQ(m[1].str(), c.page);
  ExpectCodeBytesOfFunction(c);
  // The region holding the page is inaccessible: reserved, private, "N".
  const u64 page = std::stoull(c.page, nullptr, 16);
  std::string holder;
  std::istringstream lines(c.report.substr(c.report.find("## Memory Overview\n")));
  std::string line;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, std::regex("[0-9A-F]{16} .*"))) continue;
    if (std::stoull(line.substr(0, 16), nullptr, 16) <= page) holder = line;
  }
  EXPECT_EQ(holder.substr(16), " RP,N") << holder;
  // Two raw stack dumps of words.
  EXPECT_GE(Count(c.report, std::regex(" [0-9a-f]+=[0-9a-f?]{8} [0-9a-f]+=[0-9a-f?]{8} [0-9a-f]+=[0-9a-f?]{8} "
                                       "[0-9a-f]+=[0-9a-f?]{8}\n")),
            2);
}

TEST(CrashReports, UncaughtExceptionCarriesThreeParameters) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"throw"});
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGABRT);
  EXPECT_TRUE(std::regex_search(c.report, std::regex(" EC= e06d7363 PC=[0-9A-F]{16} Param=3  P0=19930520  P1=[0-9a-f]{8,}  P2=[0-9a-f]{8,} \n\n")))
      << c.report.substr(0, 300);
  // One report: the abort that follows is not reported again.
  EXPECT_EQ(Count(c.report, std::regex("Crash at ")), 1);
}

TEST(CrashReports, SecondFaultingThreadParksAndOneReportIsWritten) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"two-faults"});
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV);
  EXPECT_EQ(Count(c.report, std::regex("Crash at ")), 1);
  EXPECT_EQ(Count(c.report, std::regex(" EC= ")), 1);
}

TEST(CrashReports, NeverWritesIntoAnExistingFile) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"null-read", "occupy"});
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV);
  EXPECT_EQ(c.report, "occupied\n");
  const std::string next = ReadAll(folder.File("Crash_" + c.pid + "_1.txt"));
  EXPECT_NE(next.find(" EC= c0000005"), std::string::npos);
}

TEST(CrashReports, ReportIsCutAtTheLimit) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"null-read", "limit=4096"});
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV);
  const std::string note = "\n** Report truncated\n";
  ASSERT_EQ(c.report.size(), 4096 + note.size());
  EXPECT_EQ(c.report.substr(4096), note);
  EXPECT_NE(c.report.find(" EC= c0000005"), std::string::npos);
}

TEST(CrashReports, SilentThreadIsLeftOutAndReportEnds) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"null-read", "silent"});
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV);
  ExpectEverySection(c.report);
  // Four threads, of which the one that blocks the signal does not answer.
  EXPECT_EQ(Count(c.report, std::regex("\nThread=[0-9a-f]{8}\n")), 3);
}

TEST(CrashReports, ThreadHoldingLoaderAndStdioLocksDoesNotStopTheReport) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"null-read", "hold-loader"});
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV);
  ExpectEverySection(c.report);
  EXPECT_EQ(Count(c.report, std::regex("\nThread=[0-9a-f]{8}\n")), 4);
  EXPECT_EQ(Count(c.report, std::regex(R"(\n\*\* Section ended by a fault)")), 0);
}

// The walk waits a bounded time for the lock another thread keeps, then names the frames anyway.
TEST(CrashReports, ThreadHoldingTheStackWalkLockDoesNotStopTheReport) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"null-read", "hold-stack-walk"});
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV);
  ExpectEverySection(c.report);
  EXPECT_EQ(Count(c.report, std::regex("\nThread=[0-9a-f]{8}\n")), 4);
  EXPECT_TRUE(NamesAvailable());
  EXPECT_TRUE(std::regex_search(c.report, std::regex("\n    FuncName=[^\n]*\\bReadNull\\(")));
}

// A thread that keeps a ring lock of the mall stops neither the mall dump nor the report: the dump waits
// its short bound, says so, and shows the ring's records all the same.
TEST(CrashReports, ThreadHoldingARingLockDoesNotStopTheMallDump) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"null-read", "hold-ring-lock"});
  // The mall of this test's instance goes with the test.
  (void)plat::SharedMemory::Unlink(MallNames::Section(0));
  for (bool global : {true, false}) {
    for (const char* b : MallNames::kBuckets) (void)plat::NamedEvent::Unlink(MallNames::Bucket(b, global));
    (void)plat::NamedMutex::Unlink(MallNames::ReplyMutex(global));
    (void)plat::NamedEvent::Unlink(MallNames::ReplyPacing(global));
    (void)plat::NamedMutex::Unlink(MallNames::Holder(0, global));
  }
  (void)plat::NamedEvent::Unlink("Global\\Zun.Doorbell." + c.pid + "." + c.pid);
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV);
  ExpectEverySection(c.report);
  const size_t dump = c.report.find("\nMember Ring Dump\n");
  ASSERT_NE(dump, std::string::npos) << c.report.substr(0, 400);
  const size_t mark = c.report.find("\n** Ring lock not had within 500 ms: read without it, no entry information\n", dump);
  EXPECT_NE(mark, std::string::npos);
  EXPECT_NE(c.report.find("member beside the held lock", dump), std::string::npos);
}

TEST(CrashReports, ThreadBlocksCarryStartAndTimes) {
  TempFolder folder;
  const Crash c = RunFixture(folder, {"null-read"});
  // The main thread starts at the program's entry; the two parked threads at their start routines, all
  // inside the fixture.
  EXPECT_EQ(Count(c.report, std::regex("StartAddress=[0-9A-F]{16}  \\[[0-9A-F]{4}:[0-9A-F]{8}\\] [^\n]*lw-crash-fixture")), 3);
  EXPECT_EQ(Count(c.report, std::regex("\nCreated [0-9]+-[0-9]+-20[0-9][0-9] [0-9:]+  Exit 1-1-1601 0:0:0  Kernel CPU [0-9]+mS User CPU [0-9]+mS\n")), 3);
}

}  // namespace
}  // namespace lw::exchange
