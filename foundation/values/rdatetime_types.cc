/*
 * Converts between calendar fields, OLE dates and Unix milliseconds. Calendar days pass through
 * two inverse helpers that count from 1970-01-01, and one constant shifts that count to or from
 * the OLE origin. Both OLE functions write their output only on success, while the Unix conversion
 * leaves the calendar rules to the C library.
 */
#include "foundation/values/rdatetime_types.h"

#include <cmath>
#include <ctime>

namespace lw::foundation {

namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (after H. Hinnant's days_from_civil).
i64 DaysFromCivil(i64 y, i64 m, i64 d) {
  // Years are taken to start in March, so a leap day comes last and shifts no other month.
  y -= m <= 2;
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const i64 yoe = y - era * 400;
  const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(i64 z, i64* y, i64* m, i64* d) {
  z += 719468;
  // Subtracting 146096 first turns the truncating division into a floor for negative day counts.
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const i64 doe = z - era * 146097;
  const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i64 mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// Day 0 of the OLE calendar, 1899-12-30, counted from 1970-01-01.
constexpr i64 kOleEpochDays = -25569;

}  // namespace

i32 SystemTimeToOleDate(const SystemTime& st, f64* out) {
  if (st.month < 1 || st.month > 12 || st.day < 1 || st.day > 31 || st.year > 9999 || st.hour > 23 ||
      st.minute > 59 || st.second > 59)
    return 0;
  // Counting from the first of the month lets a long day roll over: 31 February 2023 is 1 February
  // plus 30 days, 3 March.
  const i64 days = DaysFromCivil(st.year, st.month, 1) + st.day - 1 - kOleEpochDays;
  const f64 fraction = (st.hour * 3600.0 + st.minute * 60.0 + st.second) / 86400.0;
  // Dates before day 0 count the time of day away from zero as well: -1.25 is 29 Dec 1899 06:00.
  *out = days >= 0 ? static_cast<f64>(days) + fraction : static_cast<f64>(days) - fraction;
  return 1;
}

i32 OleDateToSystemTime(SystemTime* out, f64 ole_date) {
  // Years 100 to 9999, the range of the OLE calendar.
  if (!std::isfinite(ole_date) || ole_date < -657435.0 || ole_date >= 2958466.0) return 0;
  const f64 half_second = 0.5 / 86400.0;
  // Moving away from zero makes the truncations below round to the nearest second: -1.25 gives day
  // -1 and about 21600.5 seconds, cut to 21600, which is 06:00.
  const f64 d = ole_date < 0 ? ole_date - half_second : ole_date + half_second;
  i64 days = static_cast<i64>(d);  // toward zero
  f64 frac = std::fabs(d - static_cast<f64>(days));
  i64 secs = static_cast<i64>(frac * 86400.0);
  if (secs >= 86400) secs = 86399;
  i64 y, m, dd;
  CivilFromDays(days + kOleEpochDays, &y, &m, &dd);
  // The half second can carry the end of 9999 into year 10000, and -657435 itself still lies in
  // year 99.
  if (y < 100 || y > 9999) return 0;
  SystemTime st;
  st.year = static_cast<u16>(y);
  st.month = static_cast<u16>(m);
  st.day = static_cast<u16>(dd);
  st.hour = static_cast<u16>(secs / 3600);
  st.minute = static_cast<u16>(secs / 60 % 60);
  st.second = static_cast<u16>(secs % 60);
  st.milliseconds = 0;
  // Day 0 was a Saturday: 693958 % 7 is 6, stored as 7.
  i64 dow = (days + 693958) % 7;
  if (dow < 0) dow += 7;
  st.day_of_week = static_cast<u16>(dow + 1);
  *out = st;
  return 1;
}

SystemTime EpochMsToSystemTime(i64 epoch_ms, i32 local) {
  i64 secs = epoch_ms / 1000;
  i64 ms = epoch_ms % 1000;
  // Keeps milliseconds in 0..999 before 1970: -1 ms becomes second -1 plus 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  SystemTime st;
  st.year = static_cast<u16>(tm.tm_year + 1900);
  st.month = static_cast<u16>(tm.tm_mon + 1);
  st.day_of_week = static_cast<u16>(tm.tm_wday);
  st.day = static_cast<u16>(tm.tm_mday);
  st.hour = static_cast<u16>(tm.tm_hour);
  st.minute = static_cast<u16>(tm.tm_min);
  st.second = static_cast<u16>(tm.tm_sec);
  st.milliseconds = static_cast<u16>(ms);
  return st;
}

SystemTime SystemTimeFromBroken(const BrokenDownTime& t) {
  SystemTime st;
  // Unsigned arithmetic makes extreme inputs wrap, where signed overflow would be undefined. A
  // month of -1 becomes 0, which SystemTimeToOleDate refuses.
  st.year = static_cast<u16>(static_cast<u32>(t.years_since_1900) + 1900u);
  st.month = static_cast<u16>(static_cast<u32>(t.month) + 1u);
  st.day = static_cast<u16>(t.day);
  st.hour = static_cast<u16>(t.hour);
  st.minute = static_cast<u16>(t.minute);
  st.second = static_cast<u16>(t.second);
  return st;
}

}  // namespace lw::foundation
