// The control file's crash and sleep point lines, and the debug object reading the file once.
#include "exchange/debug/control_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "exchange/debug/query_exchange_debug.h"
#include "exchange/testing/exchange_test_util.h"

namespace lw::exchange {
namespace {

struct LineCase {
  const char* line;
  bool taken;
  i32 kind;
  const char* routine;
  const char* detail;
  i32 limit;
  i32 sleep_base;
};

TEST(ControlFileTest, ReadsCrashAndSleepLinesAndDropsTheRest) {
  const LineCase cases[] = {
      {"82010 crash Rt Dt 3", true, CrashPoint::kCrash, "Rt", "Dt", 3, 0},
      {"82010 crash Rt Dt 3 trailing words", true, CrashPoint::kCrash, "Rt", "Dt", 3, 0},
      {"82010   crash\tRt   Dt   12", true, CrashPoint::kCrash, "Rt", "Dt", 12, 0},
      {"82010 crash R D", false, 0, "", "", 0, 0},         // no number
      {"82010 crash R D 0", false, 0, "", "", 0, 0},       // a limit must be above 0
      {"82010 crash R D -4", false, 0, "", "", 0, 0},
      {"82010 crash R D x", false, 0, "", "", 0, 0},
      {"82010 crash R D 99999999999", false, 0, "", "", 0, 0},  // not a 32-bit number
      {"82010 sleep Rt Dt 5", true, CrashPoint::kSleep, "Rt", "Dt", 5, 0},  // base missing: 0
      {"82010 sleep Rt Dt 9 4", true, CrashPoint::kSleep, "Rt", "Dt", 9, 4},
      {"82010 sleep Rt Dt 0 4", false, 0, "", "", 0, 0},
      {"82010 sleep Rt", false, 0, "", "", 0, 0},
      {"82010 nap Rt Dt 5", false, 0, "", "", 0, 0},
      {"82011 crash Rt Dt 3", false, 0, "", "", 0, 0},
      {" 82010 crash Rt Dt 3", false, 0, "", "", 0, 0},  // the form starts with the number itself
      {"", false, 0, "", "", 0, 0},
      {"82010", false, 0, "", "", 0, 0},
      {"82010 crash ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 d 1", true, CrashPoint::kCrash,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "d", 1, 0},  // names are cut at 31
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    CrashPoint p;
    ASSERT_EQ(ParseCrashPointLine(c.line, std::strlen(c.line), &p), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.routine, c.routine);
    EXPECT_EQ(p.detail, c.detail);
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.sleep_base, c.sleep_base);
  }
}

TEST(ControlFileTest, ReadsEveryLineOnceAndOnlyTheStartOfALongLine) {
  testing_util::TempFolder dir;
  const std::string path = dir.File("QueryExchangeDebug.ctl");
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The tail of a long line must not come back as a line of its own.
    std::string long_line = "# " + std::string(600, 'x');
    long_line.replace(520, 19, "82010 crash Ta Tb 1");
    std::fprintf(f, "82010 crash A B 2\r\n%s\n82010 sleep C D 5\n82010 crash E F\n", long_line.c_str());
    std::fclose(f);
  }
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  CrashPointList list;
  EXPECT_EQ(ReadControlFile(f, &list), 2u);
  std::fclose(f);
  const auto points = list.Snapshot();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].routine, "A");
  EXPECT_EQ(points[0].detail, "B");
  EXPECT_EQ(points[1].kind, CrashPoint::kSleep);

  // The debug object reads the file when it is made, and a missing file gives no points.
  QueryExchangeDebug::Options options;
  options.control_file = path;
  QueryExchangeDebug debug(nullptr, options);
  EXPECT_EQ(debug.crash_points().Count(), 2u);
  options.control_file = dir.File("missing.ctl");
  QueryExchangeDebug none(nullptr, options);
  EXPECT_TRUE(none.crash_points().Empty());
}

}  // namespace
}  // namespace lw::exchange
