#include "exchange/crash/civil_time.h"

#include <time.h>

namespace lw::exchange {

CivilTime CivilFromUnixSeconds(i64 seconds) {
  // Days and the second of the day, flooring for times before 1970.
  i64 days = seconds / 86400;
  i64 rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from a day count (the proleptic Gregorian calendar, eras of 400 years).
  const i64 z = days + 719468;
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const i64 doe = z - era * 146097;
  const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i64 mp = (5 * doy + 2) / 153;
  const i64 d = doy - (153 * mp + 2) / 5 + 1;
  const i64 m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime t;
  t.year = static_cast<i32>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  t.month = static_cast<i32>(m);
  t.day = static_cast<i32>(d);
  t.hour = static_cast<i32>(rest / 3600);
  t.minute = static_cast<i32>(rest % 3600 / 60);
  t.second = static_cast<i32>(rest % 60);
  return t;
}

i64 UnixSecondsNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<i64>(ts.tv_sec);
}

}  // namespace lw::exchange
