/*
 * Turns calendar fields into English text in two ways. Picture formatting walks the picture run by
 * run and writes through a small bounded writer, which cuts long output and terminates it. The tm
 * route checks the field ranges first and then leaves the work to strftime in the C locale.
 */
#include "foundation/values/rdatetime_format.h"

#include <locale.h>

#include <cstdio>
#include <cstring>

#include "foundation/values/field_value_convert_clocale.h"

namespace lw::foundation {

namespace {

// The short names are the first three letters of these entries, so a replacement must still begin
// with its abbreviation.
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Day of week 0 = Sunday, from the calendar date (Sakamoto's method).
i32 WeekdayOf(i32 y, i32 m, i32 d) {
  static const i32 t[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // Also keeps the table index in range; a bad month is reported as Sunday.
  if (m < 1 || m > 12) return 0;
  // January and February count with the year before, so a leap day affects dates from March on.
  // For 2024-03-05 the sum is 2024 + 506 - 20 + 5 + 2 + 5 = 2522, and 2522 % 7 = 2, Tuesday.
  if (m < 3) y -= 1;
  i32 w = (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
  return w < 0 ? w + 7 : w;
}

// Bounded writer over the caller's buffer, which it does not own. Characters that do not fit are
// dropped, and Finish must come last to add the NUL and return the stored length.
class Out {
 public:
  Out(char* out, i32 size) : out_(out), size_(size) {}
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
  void Put(const char* s) { Put(s, std::strlen(s)); }
  void Put(char c) {
    // One byte stays free for the NUL: a size of 4 stores at most 3 characters.
    if (len_ + 1 < size_) out_[len_++] = c;
  }
  void Number(i32 v, i32 width) {
    char buf[16];
    // The width is a minimum, so larger numbers are written in full.
    int n = std::snprintf(buf, sizeof buf, "%0*d", width, v);
    Put(buf, static_cast<size_t>(n));
  }
  i32 Finish() {
    if (size_ > 0) out_[len_] = 0;
    return len_;
  }

 private:
  char* out_;
  i32 size_;
  i32 len_ = 0;
};

}  // namespace

const char* MonthAbbreviation(i32 month) {
  static const char* const kAbbrev[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return (month >= 1 && month <= 12) ? kAbbrev[month - 1] : "";
}

i32 FormatDatePicture(const SystemTime& st, const char* picture, char* out, i32 size) {
  if (!out || size <= 0) return 0;
  Out o(out, size);
  if (!picture) return o.Finish();
  const char* p = picture;
  while (*p) {
    const char c = *p;
    // Quoted text: 'o''clock' gives o'clock. A quote left open runs to the end of the picture.
    if (c == '\'') {
      ++p;
      while (*p) {
        if (*p == '\'') {
          if (p[1] == '\'') {
            o.Put('\'');
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        o.Put(*p++);
      }
      continue;
    }
    // The length of the run of equal letters selects the form, and the whole run is consumed
    // together.
    i32 run = 1;
    while (p[run] == c) ++run;
    switch (c) {
      case 'd':
        if (run == 1) o.Number(st.day, 1);
        else if (run == 2) o.Number(st.day, 2);
        else {
          const char* name = kDays[WeekdayOf(st.year, st.month, st.day)];
          o.Put(name, run == 3 ? 3 : std::strlen(name));
        }
        break;
      case 'M':
        if (run <= 2) {
          o.Number(st.month, run);
        } else if (st.month >= 1 && st.month <= 12) {
          // Reached for valid months; for others a name picture writes nothing.
          const char* name = kMonths[st.month - 1];
          o.Put(name, run == 3 ? 3 : std::strlen(name));
        }
        break;
      case 'y':
        // For 2005, y gives 5, yy gives 05 and yyyy gives 2005.
        if (run == 1) o.Number(st.year % 100, 1);
        else if (run == 2) o.Number(st.year % 100, 2);
        else o.Number(st.year, 4);
        break;
      case 'H':
        o.Number(st.hour, run >= 2 ? 2 : 1);
        break;
      case 'h': {
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        i32 h = st.hour % 12;
        o.Number(h == 0 ? 12 : h, run >= 2 ? 2 : 1);
        break;
      }
      case 'm':
        o.Number(st.minute, run >= 2 ? 2 : 1);
        break;
      case 's':
        o.Number(st.second, run >= 2 ? 2 : 1);
        break;
      case 't':
        o.Put(st.hour < 12 ? "AM" : "PM", run >= 2 ? 2 : 1);
        break;
      default:
        for (i32 i = 0; i < run; ++i) o.Put(c);
        break;
    }
    p += run;
  }
  return o.Finish();
}

i32 FormatTmC(const struct tm& tm, const char* format, char* out, i32 size) {
  if (!out || size <= 0) return 0;
  // Terminated before the checks so that a refusal leaves an empty string. The lowest accepted
  // tm_year, -1899, is year 1, so a cleared date with year 0 is refused.
  out[0] = 0;
  if (!format || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 59 ||
      tm.tm_year < -1899 || tm.tm_year > 100000)
    return 0;
  size_t n = strftime_l(out, static_cast<size_t>(size), format, &tm, CLocale());
  // strftime returns 0 when the text does not fit and leaves the buffer contents unspecified, so
  // the buffer is emptied again.
  if (n == 0) out[0] = 0;
  return static_cast<i32>(n);
}

}  // namespace lw::foundation
