// The debug object's part of a crash report (requests in progress, flow ring, descriptors, trace ring),
// written in process and by a child that really crashes; and descriptors outliving their debug object.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "exchange/crash/crash_helper.h"
#include "exchange/crash/crash_reports.h"
#include "exchange/debug/debug_test_util.h"
#include "exchange/request/request_desc.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/testing/poll_until.h"

namespace lw::exchange {
namespace {

using testing::NoControlFile;

::testing::Environment* const kDebugCrashSectionCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

constexpr const char* kPassword = "pw-Zq81x";
constexpr const char* kOverflowLine = "\n** Overflow Requests Written Last\n";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Descriptors of no billboard whose request is a login record carrying a password.
std::vector<std::unique_ptr<QueryExchangeRequestDesc>> LoginDescriptors(QueryExchangeDebug* debug, int n) {
  std::vector<std::unique_ptr<QueryExchangeRequestDesc>> descs;
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<QueryExchangeRequestDesc>(7, "desc");
    records::QornLibClient& r = d->own_record();
    r.StartRecord("LGIN");
    r.AddCString(2, "user");
    r.AddCString(3, kPassword);
    d->root = &r;
    d->SetDebug(debug, 3);
    descs.push_back(std::move(d));
  }
  return descs;
}

// The debug object's section as a crash report writes it.
std::string Section(QueryExchangeDebug* debug, const std::string& path) {
  CrashHelper helper;
  EXPECT_EQ(helper.Open(path.c_str()), 1);
  helper.WriteQeDebug(CrashDebugObject());
  EXPECT_EQ(CrashDebugObject(), debug);
  helper.Close();
  return ReadAll(path);
}

TEST(DebugCrashSection, ListsDescriptorsFirstBelowSixteenAndLastFromSixteenOnWithoutSecrets) {
  testing_util::TempFolder folder;
  for (const int count : {3, 16}) {
    SCOPED_TRACE(count);
    QueryExchangeDebug debug(nullptr, NoControlFile());
    ASSERT_EQ(debug.StartTrace(nullptr, 1u << 16), 1);
    debug.LogText(5, "older line");
    debug.LogText(6, "newer line");
    debug.RecordFlow(4242);
    auto descs = LoginDescriptors(&debug, count);
    debug.active_requests[0].store(descs[0].get());
    const std::string text = Section(&debug, folder.path() + "/section.txt");

    const size_t ring = text.find("***** QeDebug RingBuffer");
    const size_t trace = text.find("QeDebug Trace Ring");
    ASSERT_NE(ring, std::string::npos) << text.substr(0, 2000);
    ASSERT_NE(trace, std::string::npos);
    EXPECT_NE(text.find("QEDB"), std::string::npos);
    EXPECT_NE(text.find("FLRI"), std::string::npos);
    EXPECT_NE(text.find("4242"), std::string::npos);
    // The active request comes before the flow ring.
    EXPECT_LT(text.find("QueryExchangeRequestDesc "), ring);
    EXPECT_NE(text.find(" ForcedEnv=7 "), std::string::npos);
    // Newest trace record first.
    EXPECT_LT(text.find("newer line", trace), text.find("older line", trace));
    const size_t overflow = text.find(kOverflowLine);
    size_t dumps = 0;
    size_t last = 0;
    for (size_t at = text.find("\nQueryExchangeRequestDesc "); at != std::string::npos;
         at = text.find("\nQueryExchangeRequestDesc ", at + 1)) {
      ++dumps;
      last = at;
    }
    EXPECT_EQ(dumps, static_cast<size_t>(count) + 1);  // the active one, then every listed one
    if (count < 16) {
      EXPECT_EQ(overflow, std::string::npos);
      EXPECT_LT(last, trace);
    } else {
      ASSERT_NE(overflow, std::string::npos);
      EXPECT_LT(overflow, trace);
      EXPECT_GT(last, trace);
    }
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_NE(text.find("user"), std::string::npos);
    debug.active_requests[0].store(nullptr);
  }
  // No debug object: the writer is gone with the last one.
  EXPECT_EQ(CrashDebugObject(), nullptr);
}

TEST(DebugCrashSection, DescriptorsOutlivingTheDebugObjectReportToNone) {
  auto debug = std::make_unique<QueryExchangeDebug>(nullptr, NoControlFile());
  auto descs = LoginDescriptors(debug.get(), 2);
  ASSERT_EQ(debug->Descriptors().size(), 2u);
  debug.reset();
  for (const auto& d : descs) {
    EXPECT_EQ(d->debug_sink(), nullptr);
    EXPECT_EQ(d->debug_state(), 3);
    d->RecordFlowAtLevel(2, 1);  // no debug object to ask for its level
  }
  descs.clear();  // destroying them touches no freed object
}

TEST(DebugCrashSection, ACrashingProcessReportsItsDebugObjectWithoutThePassword) {
  testing_util::DiagnosticsFolder dir;
  const pid_t child = testing::Fork([&] {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    InstallCrashReports();
    QueryExchangeDebug debug(nullptr, NoControlFile());
    if (debug.StartTrace(nullptr, 1u << 16) != 1) return 10;
    debug.LogText(5, "before the fault");
    auto descs = LoginDescriptors(&debug, 17);
    debug.active_requests[2].store(descs[4].get());
    // A write to an inaccessible page: a real fault, which no sanitizer check intercepts.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 11;
    *static_cast<volatile int*>(page) = 1;
    return 0;
  });
  int status = 0;
  plat::test_support::PollUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                std::chrono::milliseconds(testing::kBoundMs), std::chrono::milliseconds(5));
  testing::RemoveObjectsOf(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string report = ReadAll(dir.File("Crash_" + std::to_string(child) + ".txt"));
  ASSERT_FALSE(report.empty());
  const size_t ring = report.find("***** QeDebug RingBuffer");
  ASSERT_NE(ring, std::string::npos) << report.substr(0, 400);
  EXPECT_NE(report.find(kOverflowLine, ring), std::string::npos);
  EXPECT_NE(report.find("before the fault", ring), std::string::npos);
  EXPECT_EQ(report.find(kPassword), std::string::npos);
}

using DebugCrashMallTest = testing::DebugMallTest;

TEST_F(DebugCrashMallTest, TheProcesssOpenMallEndsItsCrashReportsUntilTheBillboardGoes) {
  EXPECT_EQ(CrashReportMall(), mall());
  billboard_.reset();
  EXPECT_EQ(CrashReportMall(), nullptr);
}

}  // namespace
}  // namespace lw::exchange
