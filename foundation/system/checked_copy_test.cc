/*
 * Exercises the copy checks, the report a refusal writes and the path formatter. The fixture moves
 * each copy test into its own temporary folder, because the report is written under a relative
 * name, and holds a fake clock for as long as the test runs. A test provokes a refusal and then
 * reads the report back, or looks for its absence, to learn which check refused and with which
 * values.
 */
#include "foundation/system/checked_copy.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/system/format_path.h"
#include "foundation/system/pre_crash_report.h"
#include "platform/testing/fake_clock.h"

using namespace lw::foundation;

namespace {

// Runs in a private temporary folder so the report file can be read back; the 2 s pause is skipped.
class CheckedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = std::filesystem::current_path();
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/checked_copy_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Go back before deleting, or the process would be left in a folder that no longer exists.
    std::filesystem::current_path(old_dir_);
    std::filesystem::remove_all(dir_);
  }
  static std::string ReportPath() { return "CrashPre_" + std::to_string(getpid()) + ".txt"; }
  static std::string Report() {
    std::ifstream in(ReportPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path old_dir_, dir_;
  plat::test_support::FakeClock clock_;
};

TEST_F(CheckedCopyTest, AcceptsAndRefusesByTheRules) {
  static char a[16], b[16];
  // Adding 16 to this address passes the top of the address space and comes out at 7.
  auto near_top = reinterpret_cast<const void*>(UINTPTR_MAX - 8);
  auto ends_at_zero = reinterpret_cast<const void*>(UINTPTR_MAX - 15);  // + 16 wraps to exactly 0
  struct {
    const char* what;
    const void* target;
    const void* source;
    i32 length;
    bool accepted;
  } const cases[] = {
      {"empty copy of nulls", nullptr, nullptr, 0, true},
      {"ordinary", a, b, 16, true},
      {"longest allowed", a, b, kCheckedCopyMaxLength, true},
      {"one past the longest", a, b, kCheckedCopyMaxLength + 1, false},
      {"negative", a, b, -1, false},
      {"null target", nullptr, b, 1, false},
      {"null source", a, nullptr, 1, false},
      {"target wraps", near_top, b, 16, false},
      {"source wraps", a, near_top, 16, false},
      {"target ends at 0", ends_at_zero, b, 16, false},
  };
  for (const auto& c : cases) {
    // A report left by the previous refused case would otherwise count for this one.
    std::filesystem::remove(ReportPath());
    // Only the arguments are judged and nothing is copied, so 16-byte arrays will do even for the
    // longest allowed length.
    EXPECT_EQ(c.accepted, CheckCopyArgs("Case", c.target, c.source, c.length)) << c.what;
    EXPECT_EQ(!c.accepted, std::filesystem::exists(ReportPath())) << c.what;
  }
}

TEST_F(CheckedCopyTest, RefusedCopyLeavesTheTargetAndWritesTheReport) {
  char target[8];
  std::memset(target, 'G', sizeof target);
  const char source[8] = "abcdefg";
  EXPECT_FALSE(CheckedCopy(target, source, -5));
  EXPECT_EQ(std::string(8, 'G'), std::string(target, 8));
  // Exactly one report's pause: the refusal passes through two checks but must be reported once.
  EXPECT_EQ(2000u, clock_.SleptMs());

  std::string report = Report();
  EXPECT_EQ(0u, report.find(std::string(33, '*') + "\n\n\n"));  // banner, then the empty label
  EXPECT_NE(std::string::npos, report.find("Pid=" + std::to_string(getpid()) + " Tid="));
  char pointers[128];
  // The target length is -2 because CheckedCopy knows no capacity; pointers are padded to 16
  // hexadecimal digits.
  std::snprintf(pointers, sizeof pointers, "pTrg=%016" PRIxPTR " TrgLen=-2 pSrc=%016" PRIxPTR " SrcLen=-5\n",
                reinterpret_cast<uintptr_t>(target), reinterpret_cast<uintptr_t>(source));
  EXPECT_NE(std::string::npos, report.find(pointers)) << report;
  EXPECT_NE(std::string::npos, report.find("QeDebug FlowDataBase\n"));

  // A second refusal replaces the first report.
  EXPECT_FALSE(CheckCopyArgs("QornLibClient::AttachTxBuffer", nullptr, source, 3));
  report = Report();
  EXPECT_NE(std::string::npos, report.find("QornLibClient::AttachTxBuffer"));
  EXPECT_EQ(std::string::npos, report.find("SrcLen=-5"));
}

TEST_F(CheckedCopyTest, BoundedCheckReportsTheCapacityAtOnce) {
  char target[10] = {};
  const char source[11] = "0123456789";
  // One byte too many for the target: the capacity check refuses first, so the report shows 10.
  EXPECT_FALSE(CheckCopyArgsBounded("Bounded", target, 10, source, 11));
  EXPECT_NE(std::string::npos, Report().find("TrgLen=10 "));
  std::filesystem::remove(ReportPath());
  EXPECT_TRUE(CheckCopyArgsBounded("Bounded", target, 10, source, 10));
  EXPECT_FALSE(std::filesystem::exists(ReportPath()));
  EXPECT_FALSE(CheckCopyArgsBounded("Bounded", nullptr, 10, source, 10));  // then the ordinary rules
  EXPECT_NE(std::string::npos, Report().find("TrgLen=-2 "));
}

TEST_F(CheckedCopyTest, OverlappingCopyComesOutRight) {
  char buf[] = "abcdefghij";
  // A plain forward copy would read bytes it had just overwritten and give "abababab" at the
  // front. The second copy overlaps the other way, so both directions are covered.
  EXPECT_TRUE(CheckedCopy(buf + 2, buf, 6));
  EXPECT_STREQ("ababcdefij", buf);
  EXPECT_TRUE(CheckedCopy(buf, buf + 1, 4));
  EXPECT_STREQ("babccdefij", buf);
}

TEST_F(CheckedCopyTest, ReportNeverFollowsAPlantedLinkAndAnInstalledWriterTakesOver) {
  // The link points to a file that does not exist, so a writer that followed it would create that
  // file, which the check below would see.
  ASSERT_EQ(0, symlink("/tmp/never-written-by-a-report", ReportPath().c_str()));
  EXPECT_FALSE(CheckCopyArgs("Link", nullptr, nullptr, 1));
  EXPECT_FALSE(std::filesystem::exists("/tmp/never-written-by-a-report"));
  std::filesystem::remove(ReportPath());

  // A lambda that captures nothing can still reach static variables. They keep their values when
  // the test is repeated in one process, hence the reset of the counter.
  static int calls;
  static i32 seen_target_length;
  calls = 0;
  PreCrashReportFn before = SetPreCrashReportWriter([](const char*, const void*, i32 tl, const void*, i32) {
    ++calls;
    seen_target_length = tl;
  });
  char t[4];
  EXPECT_FALSE(CheckCopyArgsBounded("Hook", t, 2, "abcd", 4));
  // The earlier writer goes back before the expectations, so later tests do not report into this
  // lambda.
  SetPreCrashReportWriter(before);
  EXPECT_EQ(1, calls);
  EXPECT_EQ(2, seen_target_length);
  EXPECT_FALSE(std::filesystem::exists(ReportPath()));
}

TEST(FormatPathTest, FitsUpTo259Characters) {
  char buf[kPathBufferSize];
  // 259 characters and the terminator fill the 260 bytes exactly; one character more must give the
  // empty text, not a shortened path.
  std::string fits(259, 'p');
  EXPECT_EQ(259, FormatPath(buf, "%s", fits.c_str()));
  EXPECT_EQ(fits, buf);
  std::string too_long(260, 'p');
  EXPECT_EQ(-1, FormatPath(buf, "%s", too_long.c_str()));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(11, FormatPath(buf, "trace_%" PRId32 ".log", 7));
  EXPECT_STREQ("trace_7.log", buf);
}

}  // namespace
