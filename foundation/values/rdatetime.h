// RDateTime: a calendar date and time (SystemTime) with text forms, a free-text parser, day arithmetic
// through the local time zone, and comparisons. Thread-compatible; "now" comes from rdatetime_clock.h.
#pragma once

#include <ctime>

#include "foundation/values/rdatetime_types.h"
#include "foundation/values/rstring.h"
#include "platform/types.h"

namespace lw::foundation {

class FieldValue;

class RDateTime {
 public:
  RDateTime();  // the local time now
  explicit RDateTime(const SystemTime& st) : time_(st) {}
  virtual ~RDateTime() = default;

  void SetNowLocal();
  void SetNowUtc();
  i32 SetTodayLocal();  // the current date, time 00:00:00.000; returns 0
  i32 SetTodayUtc();

  // Text forms (C locale, English month names). Each is empty unless month is 1..12, day 1..31, hour at
  // most 23 and minute and second at most 59; GetDateText is also empty for years before 1901.
  RString GetDateText() const;  // "%d-%b-%Y"
  RString GetTimeText() const;  // "%H:%M.%S"
  RString GetText() const;      // "%d-%b-%Y %H:%M.%S"
  RString Format(const RString& format) const;  // strftime; the GetText form when format is empty

  // Free-text parser: the value is zeroed first, then set when a date is recognised; returns 1 for a
  // date, 0 otherwise (the free-text form may set a time even then).
  i32 Parse(RString text);
  // The value's date: it is converted (on a copy; the caller's value is left as it is) and the first 16
  // bytes of the converted data area are taken whatever the outcome. Returns 1 when that is a date.
  i32 SetFromValue(const FieldValue& value);

  // Day arithmetic in local time: whole days of 86400 seconds, so across a daylight-saving change the
  // clock time moves by the hour gained or lost. Day of week and milliseconds become 0.
  void SubtractDays(i32 days);
  void NextDay();
  i32 GetDayNumber() const;  // local epoch seconds / 86400
  i32 GetSecondsOfDay() const { return time_.second + 60 * (time_.minute + 60 * time_.hour); }
  i32 IsSet() const { return time_.year || time_.hour || time_.minute || time_.second; }
  i32 ClearDate();
  i32 ClearTime();
  i32 SetFirstDayOfMonth() {
    time_.day = 1;
    return 1;
  }

  void GetSystemTime(SystemTime& out) const { out = time_; }
  const SystemTime& Get() const { return time_; }
  void Set(const SystemTime& st) { time_ = st; }
  void ToTm(struct tm& out) const;
  void FromTm(const struct tm* in);

  // Year, month, day, hour, minute, second in that order; day of week and milliseconds are ignored.
  i32 operator<(const RDateTime& o) const { return Key() < o.Key(); }
  i32 operator<=(const RDateTime& o) const { return Key() <= o.Key(); }
  i32 operator>(const RDateTime& o) const { return Key() > o.Key(); }
  i32 operator>=(const RDateTime& o) const { return Key() >= o.Key(); }

 private:
  u64 Key() const {
    return (static_cast<u64>(time_.year) << 40) | (static_cast<u64>(time_.month) << 32) |
           (static_cast<u64>(time_.day) << 24) | (static_cast<u64>(time_.hour) << 16) |
           (static_cast<u64>(time_.minute) << 8) | time_.second;
  }
  void MoveDays(i64 days);

  SystemTime time_;
};

}  // namespace lw::foundation
