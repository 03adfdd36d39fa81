/*
 * Keeps a calendar time in one SystemTime and converts it to and from the clock, struct tm, text
 * and FieldValue. Text goes through ToTm and the C-locale formatter, and day arithmetic goes
 * through ToTm, mktime, localtime_r and FromTm. Since mktime works in the process time zone, the
 * functions that depend on it first make sure the zone has been read.
 */
#include "foundation/values/rdatetime.h"

#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime_clock.h"
#include "foundation/values/rdatetime_format.h"

namespace lw::foundation {

namespace {

void EnsureTzset() {
  // mktime consults the zone once the process has read it; read it once, not per call.
  static const bool done = (tzset(), true);
  (void)done;
}

}  // namespace

RDateTime::RDateTime() { SetNowLocal(); }

void RDateTime::SetNowLocal() {
  EnsureTzset();
  // The second argument selects the calendar: 1 gives local time, 0 gives UTC.
  time_ = EpochMsToSystemTime(RDateTimeNowMs(), 1);
}

void RDateTime::SetNowUtc() { time_ = EpochMsToSystemTime(RDateTimeNowMs(), 0); }

i32 RDateTime::SetTodayLocal() {
  SetNowLocal();
  ClearTime();
  return 0;
}

i32 RDateTime::SetTodayUtc() {
  SetNowUtc();
  ClearTime();
  return 0;
}

void RDateTime::ToTm(struct tm& out) const {
  out = {};
  out.tm_year = time_.year - 1900;
  out.tm_mon = time_.month - 1;
  out.tm_mday = time_.day;
  out.tm_hour = time_.hour;
  out.tm_min = time_.minute;
  out.tm_sec = time_.second;
  out.tm_wday = 0;
  out.tm_yday = 0;
  // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
  // force standard time and shift summer values by an hour.
  out.tm_isdst = -1;
}

// A null input leaves the value all zero. Day of week and milliseconds are not taken from the tm
// and stay 0.
void RDateTime::FromTm(const struct tm* in) {
  time_ = SystemTime{};
  if (!in) return;
  time_.year = static_cast<u16>(in->tm_year + 1900);
  time_.month = static_cast<u16>(in->tm_mon + 1);
  time_.day = static_cast<u16>(in->tm_mday);
  time_.hour = static_cast<u16>(in->tm_hour);
  time_.minute = static_cast<u16>(in->tm_min);
  time_.second = static_cast<u16>(in->tm_sec);
}

namespace {

RString TmText(const RDateTime& dt, const char* format) {
  struct tm tm;
  dt.ToTm(tm);
  char buf[256];
  // The length is 0 when the fields are refused or the text does not fit in 256 bytes, so both
  // cases give an empty string.
  const i32 n = FormatTmC(tm, format, buf, sizeof buf);
  return RString(buf, n);
}

}  // namespace

RString RDateTime::GetDateText() const {
  if (time_.year < 1901) return RString();
  return TmText(*this, "%d-%b-%Y");
}

RString RDateTime::GetTimeText() const { return TmText(*this, "%H:%M.%S"); }

RString RDateTime::GetText() const { return TmText(*this, "%d-%b-%Y %H:%M.%S"); }

RString RDateTime::Format(const RString& format) const {
  return TmText(*this, format.IsEmpty() ? "%d-%b-%Y %H:%M.%S" : format.GetText());
}

i32 RDateTime::SetFromValue(const FieldValue& value) {
  FieldValue copy(value);
  const i32 ok = copy.ConvertToSystemTime();
  std::memcpy(&time_, copy.data, sizeof time_);
  return ok;
}

void RDateTime::MoveDays(i64 days) {
  EnsureTzset();
  struct tm tm;
  ToTm(tm);
  time_t t = mktime(&tm);
  // mktime returns -1 on failure but also for 1969-12-31 23:59:59 UTC, so that result is accepted
  // when the local date is 31 December 1969. Otherwise the value is left unchanged.
  if (t == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return;
  t += static_cast<time_t>(days * 86400);
  struct tm out;
  if (!localtime_r(&t, &out)) return;
  FromTm(&out);
}

// Widened before negating, because the smallest i32 has no positive counterpart in 32 bits.
void RDateTime::SubtractDays(i32 days) { MoveDays(-static_cast<i64>(days)); }

void RDateTime::NextDay() { MoveDays(1); }

i32 RDateTime::GetDayNumber() const {
  EnsureTzset();
  struct tm tm;
  ToTm(tm);
  const time_t t = mktime(&tm);
  // In UTC, 1970-01-02 12:00 is 129600 seconds, which gives day 1.
  return static_cast<i32>(static_cast<i64>(t) / 86400);
}

i32 RDateTime::ClearDate() {
  // With month and day 0 the text forms come out empty until a date is set again; the time fields
  // are kept.
  time_.year = time_.month = time_.day_of_week = time_.day = 0;
  return 0;
}

i32 RDateTime::ClearTime() {
  time_.hour = time_.minute = time_.second = time_.milliseconds = 0;
  return 0;
}

}  // namespace lw::foundation
