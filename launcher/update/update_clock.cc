/*
 * Turns clock seconds and date texts into local calendar fields and compares them. The two readers
 * of text differ on purpose in strictness: ParseAfterDate moves a cursor over the whole text and
 * accepts only a complete, real date, while WaitTimePassed takes whatever numbers it finds and
 * fills the rest from the given time.
 */
#include "launcher/update/update_clock.h"

#include <charconv>
#include <ctime>
#include <vector>

#include "platform/clock.h"

namespace lw::launcher::internal {
namespace {

bool IsLeap(i32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; Valid tests the month before it calls this.
i32 DaysInMonth(i32 y, i32 m) {
  static const i32 kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool Valid(const LocalTime& t) {
  return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
         t.second >= 0 && t.second <= 59;
}

// A small cursor over the date text.
struct Cursor {
  std::string_view s;
  size_t pos = 0;
  // Takes at most `maxDigits` and leaves further digits for the next step: "123" with a maximum of
  // 2 gives 12 and leaves "3". After false the position may have moved, so the caller has to give
  // up.
  bool Number(size_t minDigits, size_t maxDigits, i32* out) {
    size_t start = pos;
    while (pos < s.size() && pos - start < maxDigits && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos - start < minDigits) return false;
    std::from_chars(s.data() + start, s.data() + pos, *out);
    return true;
  }
  // Moves on only when the character matches, so it also serves to test for optional parts.
  bool Char(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  void Blanks() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  }
  bool AtEnd() const { return pos == s.size(); }
};

// Checks the form only; ranges are left to Valid. Seconds may be absent and then stay 0, but a
// second ':' must be followed by two digits.
bool Time(Cursor& c, LocalTime* t) {
  if (!c.Number(1, 2, &t->hour) || !c.Char(':') || !c.Number(2, 2, &t->minute)) return false;
  if (c.Char(':') && !c.Number(2, 2, &t->second)) return false;
  return true;
}

}  // namespace

LocalTime ToLocal(i64 epochSeconds) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm {};
  localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

LocalTime NowLocal() { return ToLocal(plat::WallClockSeconds()); }

bool ParseAfterDate(std::string_view text, LocalTime* out) {
  Cursor c{text};
  c.Blanks();
  LocalTime t;
  i32 first = 0;
  size_t start = c.pos;
  if (!c.Number(1, 4, &first)) return false;
  // The number of digits decides the order: "2026-12-14" starts with four and is read year first,
  // "14/12/2026" with two and is read day first.
  if (c.pos - start == 4) {  // ISO: year first
    t.year = first;
    if (!c.Char('-') || !c.Number(1, 2, &t.month) || !c.Char('-') || !c.Number(1, 2, &t.day)) return false;
    if (c.Char('T')) {
      if (!Time(c, &t)) return false;
    } else {
      c.Blanks();
      if (!c.AtEnd() && !Time(c, &t)) return false;
    }
  } else {  // day first
    t.day = first;
    // The separator found first must come again, so "14/12.2026" is refused.
    char sep = c.Char('/') ? '/' : (c.Char('.') ? '.' : 0);
    if (!sep || !c.Number(1, 2, &t.month) || !c.Char(sep)) return false;
    size_t ys = c.pos;
    if (!c.Number(4, 4, &t.year) || c.pos - ys != 4) return false;
    c.Blanks();
    if (!c.AtEnd() && !Time(c, &t)) return false;
  }
  c.Blanks();
  // `out` is written only after the whole text has been used up and the date exists in the
  // calendar.
  if (!c.AtEnd() || !Valid(t)) return false;
  *out = t;
  return true;
}

bool WaitTimePassed(std::string_view text, const LocalTime& now) {
  const i32 current[5] = {now.year, now.month, now.day, now.hour, now.minute};
  i32 given[5] = {current[0], current[1], current[2], current[3], current[4]};
  size_t field = 0;
  size_t i = 0;
  while (i < text.size() && field < 5) {
    auto isSep = [](char ch) {
      return ch == '-' || ch == '/' || ch == ':' || ch == ' ' || ch == '\t' || ch == 'T' || ch == '\r' || ch == '\n';
    };
    while (i < text.size() && isSep(text[i])) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && !isSep(text[i])) ++i;
    // Like atoi: the leading digits count, a token without any is 0.
    i32 value = 0;
    // On a token without digits, or a number too large for the type, from_chars leaves `value`
    // untouched, so it stays 0.
    std::from_chars(text.data() + start, text.data() + i, value);
    given[field++] = value;
  }
  // The first field that differs decides, from the year down. At 2026-12-14 10:30, "2026-12-14
  // 10:29" has passed. "2026-12-14" alone equals now in every field, so it waits all that day and
  // passes on the 15th.
  for (size_t f = 0; f < 5; ++f) {
    if (given[f] > current[f]) return false;
    if (given[f] < current[f]) return true;
  }
  return false;  // the same minute still waits
}

}  // namespace lw::launcher::internal
