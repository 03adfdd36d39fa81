// Plain date-and-time layouts shared by the typed field value and the date class, with the conversions
// to and from OLE automation dates (days since 30 December 1899, the fraction being the time of day).
#pragma once

#include "platform/types.h"

namespace lw::foundation {

// Calendar time as eight 16-bit words. Records carry this layout byte for byte (wire 'y' fields, type-126
// values), so the order and widths are fixed.
struct SystemTime {
  u16 year = 0;
  u16 month = 0;         // 1..12
  u16 day_of_week = 0;   // 0 = Sunday (see OleDateToSystemTime for the one place that differs)
  u16 day = 0;           // 1..31
  u16 hour = 0;
  u16 minute = 0;
  u16 second = 0;
  u16 milliseconds = 0;
};
static_assert(sizeof(SystemTime) == 16);

// A broken-down time as nine 32-bit words, in the order of the C library's struct tm (which has extra
// members on this platform, so it cannot be stored in a value directly).
struct BrokenDownTime {
  i32 second = 0;
  i32 minute = 0;
  i32 hour = 0;
  i32 day = 0;               // 1..31
  i32 month = 0;             // 0..11
  i32 years_since_1900 = 0;
  i32 day_of_week = 0;
  i32 day_of_year = 0;
  i32 dst = 0;
};
static_assert(sizeof(BrokenDownTime) == 36);

// The packed date word of a '.' field: second, minute, hour and day in their bits, the month counted from 1, and the
// year as a signed 6-bit offset from 2005 (the writer stores year - 2005).
inline BrokenDownTime PackedDateToBrokenDownTime(u32 v) {
  BrokenDownTime t;
  t.second = static_cast<i32>(v & 63);
  t.minute = static_cast<i32>((v >> 6) & 63);
  t.hour = static_cast<i32>((v >> 12) & 31);
  t.day = static_cast<i32>((v >> 17) & 31);
  t.month = static_cast<i32>((v >> 22) & 15) - 1;
  t.years_since_1900 = (static_cast<i32>(v) >> 26) + 105;
  t.dst = -1;
  return t;
}

// The OLE date of a calendar time (Gregorian rules, milliseconds ignored). Returns 0 and leaves *out alone
// when the fields do not make a date (month outside 1..12, day outside 1..31, year above 9999, time fields
// out of range); a day past the end of its month rolls into the next month, as the run-time's conversion
// does.
i32 SystemTimeToOleDate(const SystemTime& st, f64* out);

// The calendar time of an OLE date, rounded to the nearest second. Day of week is 1 for Sunday ... 7 for
// Saturday (the numbering callers of this conversion have always seen); milliseconds 0. Returns 0 and leaves
// *out untouched for NaN, infinities and dates outside the years 100..9999.
i32 OleDateToSystemTime(SystemTime* out, f64 ole_date);

// The calendar time of an instant given in milliseconds since 1970 UTC, in UTC (local = 0) or in the
// process's local time zone (local = 1). Day of week 0 = Sunday.
SystemTime EpochMsToSystemTime(i64 epoch_ms, i32 local);

// The date parser's verdict on n bytes of text (see RDateTime::Parse): 1 and *out set when the text is a
// date, else 0 with *out all zero.
i32 ParseDateText(const char* text, i32 n, SystemTime* out);

// The calendar fields of a broken-down time (year + 1900, month + 1; day of week and milliseconds 0).
// Fields out of range wrap into the 16-bit words rather than overflow.
SystemTime SystemTimeFromBroken(const BrokenDownTime& t);

}  // namespace lw::foundation
