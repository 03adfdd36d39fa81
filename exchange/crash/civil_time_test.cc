/*
 * Compares CivilFromUnixSeconds field by field with gmtime_r on samples around day, leap-day and
 * century edges, then checks that the constant kFileTimeZero matches the computed date.
 */
#include "exchange/crash/civil_time.h"

#include <ctime>

#include <gtest/gtest.h>

namespace lw::exchange {
namespace {

TEST(CivilTime, AgreesWithTheCLibraryAcrossCenturiesAndLeapDays) {
  // The sample -1 covers the flooring branch: division gives day 0 and rest -1, which become day
  // -1 and 86399, so 1969-12-31 23:59:59.
  const i64 samples[] = {0, -1, 86399, 86400, 951782400 /* 2000-02-29 */, 951868800, 4107542400 /* 2100-03-01 */,
                         -11644473600 /* 1601-01-01 */, 1797033599, 253402300799 /* 9999-12-31 23:59:59 */};
  for (i64 s : samples) {
    SCOPED_TRACE(s);
    const time_t t = static_cast<time_t>(s);
    tm expected{};
    ASSERT_NE(gmtime_r(&t, &expected), nullptr);
    const CivilTime c = CivilFromUnixSeconds(s);
    EXPECT_EQ(c.year, expected.tm_year + 1900);
    EXPECT_EQ(c.month, expected.tm_mon + 1);
    EXPECT_EQ(c.day, expected.tm_mday);
    EXPECT_EQ(c.hour, expected.tm_hour);
    EXPECT_EQ(c.minute, expected.tm_min);
    EXPECT_EQ(c.second, expected.tm_sec);
  }
  const CivilTime zero = CivilFromUnixSeconds(-11644473600);
  EXPECT_EQ(zero.year, kFileTimeZero.year);
  EXPECT_EQ(zero.month, kFileTimeZero.month);
  EXPECT_EQ(zero.day, kFileTimeZero.day);
}

}  // namespace
}  // namespace lw::exchange
