// Date and time pictures. The system formats dates "in the user's default locale"; this build has no
// per-user locale database, so the defaults are fixed (ISO-like) and names are English. Pictures given by
// callers use the usual letters:
//   d dd ddd dddd   day, two-digit day, short and long weekday name
//   M MM MMM MMMM   month, two-digit month, short and long month name
//   y yy yyyy       year without century (no leading zero), two-digit year, full year (yyy = yyyy)
//   h hh H HH       12-hour and 24-hour hour;  m mm  minute;  s ss  second;  t tt  "A"/"P", "AM"/"PM"
//   '...'           literal text ('' inside quotes is one quote); other characters are copied
#pragma once

#include <ctime>

#include "foundation/values/rdatetime_types.h"

namespace lw::foundation {

// The default short date and time pictures (on Windows they came from the user's locale).
inline constexpr const char kDefaultShortDatePicture[] = "yyyy-MM-dd";
inline constexpr const char kDefaultTimePicture[] = "HH:mm:ss";

// Formats st by picture into out (at most size - 1 characters and a NUL); returns the length.
i32 FormatDatePicture(const SystemTime& st, const char* picture, char* out, i32 size);

// strftime in the C locale (English names whatever the process locale). "" and 0 when the fields are out
// of range (month 0..11, day 1..31, hour 0..23, minute and second 0..59), so bad stored data never reaches
// the C library's formatter.
i32 FormatTmC(const struct tm& tm, const char* format, char* out, i32 size);

// English month abbreviation of month 1..12 ("Jan"), or "" outside.
const char* MonthAbbreviation(i32 month);

}  // namespace lw::foundation
