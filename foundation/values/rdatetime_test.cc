/*
 * Exercises parsing, text forms, day arithmetic, comparisons and setters of the date class. The
 * fixture fixes both inputs from outside, the wall clock and the time zone, so expected years,
 * days and hours are constants. Tests that need another zone switch to it themselves, and the
 * fixture restores the process setting afterwards.
 */
#include "foundation/values/rdatetime.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/values/field_value.h"
#include "gtest/gtest.h"
#include "foundation/values/value_test_util.h"
#include "platform/testing/fake_clock.h"

using namespace lw::foundation;

namespace {

// 2026-06-15 08:00:00 UTC.
using valuetest::FixedNow;

// Starts tests in UTC at a fixed instant and puts the TZ variable back at the end, since it is
// shared by the whole process.
class RDateTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because later setenv calls may invalidate the pointer. The flag beside it tells an
    // unset variable from an empty one.
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    UseZone("UTC");
    clock_.SetWallMs(FixedNow());
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    // The date code reads the zone once per process, so a change of TZ has to be applied here.
    tzset();
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
  plat::test_support::FakeClock clock_;
};

// The return value of Parse, then year, month, day, hour, minute and second.
struct Expect {
  i32 result;
  i32 y, mo, d, h, mi, s;
};

TEST_F(RDateTimeTest, ParserExamples) {
  struct Case {
    const char* text;
    Expect e;
  };
  // In "2020-01-05" the first number is too large for a day, so it trades places with the 5. The
  // serial 45000.5 is 45000 days after 1899-12-30 plus half a day, hence noon, and the lower
  // serial limit itself is excluded: 20000 fails, 20000.5 passes. The bar form needs at least six
  // numbers. "15 dec" takes its year from the fixed clock. An hour of 24 is ignored together with
  // its minutes, but the date stands.
  const Case cases[] = {
      {"", {0, 0, 0, 0, 0, 0, 0}},
      {"2020-01-05", {1, 2020, 1, 5, 0, 0, 0}},
      {"05-01-2020", {1, 2020, 1, 5, 0, 0, 0}},
      {"05-01-20", {1, 2020, 1, 5, 0, 0, 0}},
      {"2020-01-45", {0, 0, 0, 0, 0, 0, 0}},
      {"2020-13-05", {0, 0, 0, 0, 0, 0, 0}},
      {"2020-01-05T10:20:30", {1, 2020, 1, 5, 10, 20, 30}},
      {"2020-01-05 10:20:30", {1, 2020, 1, 5, 10, 20, 30}},
      {"2020-01-05UTC10:20:30", {1, 2020, 1, 5, 10, 20, 30}},
      {"2020-01-05t10:20", {1, 2020, 1, 5, 10, 20, 0}},
      {"13/12/2021 08:00:00", {1, 2021, 12, 13, 8, 0, 0}},
      {"13/12/2021", {1, 2021, 12, 13, 0, 0, 0}},
      {"2020|1|5|10|20", {0, 0, 0, 0, 0, 0, 0}},
      {"2020|1|5|10|20|30", {1, 2020, 1, 5, 10, 20, 30}},
      {"2020|13|45|99|0|0", {1, 2020, 13, 45, 99, 0, 0}},  // taken as it stands
      {"45000.5", {1, 2023, 3, 15, 12, 0, 0}},
      {"20000", {0, 0, 0, 0, 0, 0, 0}},
      {"20000.5", {1, 1954, 10, 3, 12, 0, 0}},
      {"5 jan 2020", {1, 2020, 1, 5, 0, 0, 0}},
      {"jan 5 2020", {1, 2020, 1, 5, 0, 0, 0}},
      {"15 dec", {1, 2026, 12, 15, 0, 0, 0}},
      {"January 5", {1, 2026, 1, 5, 0, 0, 0}},
      {"january 2020", {0, 0, 0, 0, 0, 0, 0}},
      {"jan 5, 2020 10:30", {1, 2026, 1, 5, 0, 0, 0}},
      {"5 jan, 2020", {0, 0, 0, 0, 0, 0, 0}},
      {"5 january 2020", {0, 0, 0, 0, 0, 0, 0}},
      {"5 jan 2020 00:30:00", {1, 2020, 1, 5, 0, 30, 0}},
      {"5 jan 2020 24:30:00", {1, 2020, 1, 5, 0, 0, 0}},
      {"5 3 2020", {0, 0, 0, 0, 0, 0, 0}},  // 2020 is read as the hour of a time
      {"jun", {1, 2026, 6, 1, 0, 0, 0}},
      {"no date", {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled with nines so that a field Parse failed to reset would show up.
    RDateTime dt(SystemTime{1999, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(dt.Parse(c.text), c.e.result);
    const SystemTime& st = dt.Get();
    EXPECT_EQ(st.year, c.e.y);
    EXPECT_EQ(st.month, c.e.mo);
    EXPECT_EQ(st.day, c.e.d);
    EXPECT_EQ(st.hour, c.e.h);
    EXPECT_EQ(st.minute, c.e.mi);
    EXPECT_EQ(st.second, c.e.s);
  }
}

TEST_F(RDateTimeTest, RelativeWordsUseTheInjectedClock) {
  RDateTime dt;
  EXPECT_EQ(dt.Get().year, 2026);
  EXPECT_EQ(dt.Get().hour, 8);
  ASSERT_EQ(dt.Parse("today"), 1);
  EXPECT_EQ(dt.GetText(), "15-Jun-2026 00:00.00");
  // Mixed case works because the text is lowered before it is compared.
  ASSERT_EQ(dt.Parse("YeStErDaY"), 1);
  EXPECT_EQ(dt.Get().day, 14);
  // Counted from the clock and not from the value held: the previous parse left the 14th, yet the
  // result is the 16th.
  ASSERT_EQ(dt.Parse("tomorrow"), 1);
  EXPECT_EQ(dt.Get().day, 16);
  UseZone("Pacific/Kiritimati");  // UTC+14: already the 15th at 22:00
  dt.SetNowLocal();
  EXPECT_EQ(dt.Get().hour, 22);
  // The instant has not moved, so UTC still reads 8 while the local hour changed.
  dt.SetNowUtc();
  EXPECT_EQ(dt.Get().hour, 8);
}

TEST_F(RDateTimeTest, TwoDigitYearsTakeTheCurrentCentury) {
  RDateTime dt(SystemTime{});
  ASSERT_EQ(dt.Parse("01-02-99"), 1);
  // The century comes from the fixed clock: 2026 / 100 * 100 = 2000, plus 99.
  EXPECT_EQ(dt.Get().year, 2099);
  // 99 cannot be a day, so it is swapped with the 1 and then gets the century.
  ASSERT_EQ(dt.Parse("99-02-01"), 1);  // written year first
  EXPECT_EQ(dt.Get().year, 2099);
  EXPECT_EQ(dt.Get().day, 1);
  // After the swap 1799 is below 1800 but has more than two digits, so the dash form refuses it.
  // The free-text step refuses it too, because 1799 is no day below 32.
  EXPECT_EQ(dt.Parse("1799-02-01"), 0);
}

TEST_F(RDateTimeTest, TextFormsRefuseFieldsOutOfRange) {
  // The third member is the day of week and the fourth the day, so this is 5 March.
  RDateTime dt(SystemTime{2024, 3, 0, 5, 7, 8, 9, 0});
  EXPECT_EQ(dt.GetDateText(), "05-Mar-2024");
  EXPECT_EQ(dt.GetTimeText(), "07:08.09");
  EXPECT_EQ(dt.GetText(), "05-Mar-2024 07:08.09");
  EXPECT_EQ(dt.Format("%Y/%m/%d"), "2024/03/05");
  EXPECT_EQ(dt.Format(""), "05-Mar-2024 07:08.09");
  // One field is wrong in each entry: month 13, month 0, day 0, day 32, hour 24, minute 60.
  const SystemTime bad[] = {
      {2024, 13, 0, 5, 0, 0, 0, 0}, {2024, 0, 0, 5, 0, 0, 0, 0},  {2024, 3, 0, 0, 0, 0, 0, 0},
      {2024, 3, 0, 32, 0, 0, 0, 0}, {2024, 3, 0, 5, 24, 0, 0, 0}, {2024, 3, 0, 5, 0, 60, 0, 0},
  };
  for (const SystemTime& st : bad) {
    RDateTime b(st);
    EXPECT_TRUE(b.GetText().IsEmpty());
    EXPECT_TRUE(b.GetDateText().IsEmpty());
  }
  // The formatter itself accepts 1900; the date form's own limit of 1901 makes this empty.
  EXPECT_TRUE(RDateTime(SystemTime{1900, 3, 0, 5, 0, 0, 0, 0}).GetDateText().IsEmpty());
}

TEST_F(RDateTimeTest, DayArithmeticFollowsWholeDaysOfSeconds) {
  UseZone("Europe/Berlin");
  RDateTime dt(SystemTime{2024, 3, 0, 30, 12, 0, 0, 0});
  dt.NextDay();  // over the spring change: 24 hours later is 13:00 local
  EXPECT_EQ(dt.Get().day, 31);
  EXPECT_EQ(dt.Get().hour, 13);
  // Taking the same 86400 seconds off again crosses the change backwards and returns to 12:00.
  dt.SubtractDays(1);
  EXPECT_EQ(dt.Get().day, 30);
  EXPECT_EQ(dt.Get().hour, 12);
  RDateTime leap(SystemTime{2024, 3, 0, 1, 0, 0, 0, 0});
  // 2024 is a leap year, so the day before 1 March is the 29th.
  leap.SubtractDays(1);
  EXPECT_EQ(leap.Get().month, 2);
  EXPECT_EQ(leap.Get().day, 29);

  // The day number goes through local time, so the zone has to be UTC here: 129600 / 86400 = 1.
  // The seconds of the day are 12 * 3600 = 43200.
  UseZone("UTC");
  RDateTime epoch(SystemTime{1970, 1, 0, 2, 12, 0, 0, 0});
  EXPECT_EQ(epoch.GetDayNumber(), 1);
  EXPECT_EQ(epoch.GetSecondsOfDay(), 43200);
}

TEST_F(RDateTimeTest, ComparisonsIgnoreMillisecondsAndWeekday) {
  // The two values differ in weekday and milliseconds alone, so their keys are equal and neither
  // is less.
  RDateTime a(SystemTime{2024, 3, 1, 5, 7, 8, 9, 100});
  RDateTime b(SystemTime{2024, 3, 4, 5, 7, 8, 9, 900});
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a > b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(a >= b);
  RDateTime c(SystemTime{2024, 3, 0, 5, 7, 8, 10, 0});
  EXPECT_TRUE(a < c);
  // Larger than a in month, day and time but a year earlier, which shows that the year weighs
  // most.
  RDateTime d(SystemTime{2023, 12, 0, 31, 23, 59, 59, 0});
  EXPECT_TRUE(d < a);
}

TEST_F(RDateTimeTest, SettersAndValues) {
  RDateTime dt(SystemTime{2024, 3, 2, 5, 7, 8, 9, 10});
  EXPECT_EQ(dt.IsSet(), 1);
  dt.ClearTime();
  EXPECT_EQ(dt.Get().hour, 0);
  dt.SetFirstDayOfMonth();
  EXPECT_EQ(dt.Get().day, 1);
  // The time was cleared above, so clearing the date leaves nothing for IsSet to find.
  dt.ClearDate();
  EXPECT_EQ(dt.IsSet(), 0);

  FieldValue v;
  v.SetString("2020-01-05");
  EXPECT_EQ(dt.SetFromValue(v), 1);
  EXPECT_EQ(dt.Get().year, 2020);
  EXPECT_EQ(v.type, kFvBytes);  // the caller's value is left alone
  v.SetDate(45000.5);
  EXPECT_EQ(dt.SetFromValue(v), 1);
  EXPECT_EQ(dt.Get().hour, 12);
  // A plain integer is not converted to a date, so the result is 0.
  v.SetLong(3);
  EXPECT_EQ(dt.SetFromValue(v), 0);

  const SystemTime st = RString("13/12/2021").AsSystemTime();
  EXPECT_EQ(st.day, 13);
  // An empty string gives an all-zero time without being parsed.
  EXPECT_EQ(RString().AsSystemTime().year, 0);
}

}  // namespace
