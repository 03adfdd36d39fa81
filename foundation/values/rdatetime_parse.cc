// The free-text date parser. It accepts what people and data files write: "today" and its neighbours,
// OLE day serials, "y|m|d|h|m|s", day-month-year with '-' or '/', ISO-like forms with 't', ' ' or "utc"
// before the time, and free text with month names ("5 jan 2020", "jan 5 2020", "15 dec").
#include <cstring>
#include <string>

#include "foundation/values/field_value_convert_clocale.h"
#include "foundation/values/rdatetime.h"
#include "foundation/values/rdatetime_clock.h"

namespace lw::foundation {

namespace {

// A scanf subset over "%d" (32-bit, clamped), literal characters and white space (which matches any run of
// white space, also none), with scanf's rules: %d skips white space, takes a sign and digits; reading stops
// at the first mismatch. Returns the number of values stored.
i32 Scan(const char* s, const char* format, i32* out, i32 max) {
  i32 count = 0;
  for (const char* f = format; *f; ++f) {
    if (f[0] == '%' && f[1] == 'd') {
      ++f;
      if (count >= max) return count;
      while (IsCSpace(static_cast<unsigned char>(*s))) ++s;
      const char* start = s;
      if (*s == '-' || *s == '+') ++s;
      if (!IsCDigit(static_cast<unsigned char>(*s))) return count;
      out[count++] = ParseI32Clamped(start);
      while (IsCDigit(static_cast<unsigned char>(*s))) ++s;
    } else if (IsCSpace(static_cast<unsigned char>(*f))) {
      while (IsCSpace(static_cast<unsigned char>(*s))) ++s;
    } else {
      if (*s != *f) return count;
      ++s;
    }
  }
  return count;
}

i32 CurrentLocalYear() { return EpochMsToSystemTime(RDateTimeNowMs(), 1).year; }

// The date check of the dash and slash forms; may swap a year written first into place.
bool CheckDate(i32* d, i32 m, i32* y) {
  if (m > 12) return false;
  if (*y < 1800) {
    if (*d > 31) {
      if (*y > 31) return false;
      std::swap(*d, *y);
      if (*y >= 1800) return *d >= 1 && *d <= 31;
    }
    if (*y < 0 || *y > 99) return false;
    *y += CurrentLocalYear() / 100 * 100;
    return true;
  }
  return *d >= 1 && *d <= 31;
}

const char* const kMonthNames[] = {"jan",     "feb",      "mar",   "apr",   "may",  "jun",
                                   "jul",     "aug",      "sep",   "oct",   "nov",  "dec",
                                   "january", "february", "march", "april", "june", "july",
                                   "august",  "september", "october", "november", "december"};
const i32 kMonthNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12};

bool IsAlnum(char c) { return IsCDigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string TakeDigits(std::string& t) {
  size_t n = 0;
  while (n < t.size() && IsCDigit(static_cast<unsigned char>(t[n]))) ++n;
  std::string d = t.substr(0, n);
  t.erase(0, n);
  return d;
}

void TrimLeadingSpace(std::string& t) {
  size_t n = 0;
  while (n < t.size() && IsCSpace(static_cast<unsigned char>(t[n]))) ++n;
  t.erase(0, n);
}

void DropDashOrComma(std::string& t) {
  if (!t.empty() && (t[0] == '-' || t[0] == ',')) t.erase(0, 1);
}

void SetFields(SystemTime& st, i32 y, i32 mo, i32 d, i32 h, i32 mi, i32 s) {
  st.year = static_cast<u16>(y);
  st.month = static_cast<u16>(mo);
  st.day = static_cast<u16>(d);
  st.hour = static_cast<u16>(h);
  st.minute = static_cast<u16>(mi);
  st.second = static_cast<u16>(s);
}

}  // namespace

i32 RDateTime::Parse(RString text) {
  time_ = SystemTime{};
  text.MakeLower();
  const std::string s(text.GetText(), static_cast<size_t>(text.GetLength()));
  const char* c = text.GetText();

  // 1. Nothing.
  if (s.empty()) return 0;

  // 2. Words relative to today.
  if (s == "today" || s == "yesterday" || s == "tomorrow") {
    SetTodayLocal();
    if (s == "yesterday") MoveDays(-1);
    if (s == "tomorrow") MoveDays(1);
    return 1;
  }

  // 3. A day serial.
  if (s.find_first_not_of("0123456789.") == std::string::npos) {
    const f64 v = ParseDoubleC(c);
    SystemTime st;
    if (v > 20000.0 && v < 500000.0 && OleDateToSystemTime(&st, v)) {
      time_ = st;
      return 1;
    }
  }

  // 4. "y|m|d|h|m|s[|ms]", taken as it stands (stored data relies on its leniency).
  if (s.size() < 40) {
    i32 f[7] = {0, 0, 0, 0, 0, 0, 0};
    const i32 n = Scan(c, "%d|%d|%d|%d|%d|%d|%d", f, 7);
    if (n >= 6) {
      SetFields(time_, f[0], f[1], f[2], f[3], f[4], f[5]);
      time_.milliseconds = static_cast<u16>(n >= 7 ? f[6] : 0);
      return 1;
    }
  }

  // 5. Day-month-year with '-', optionally a time after 't', ' ' or "utc".
  i32 f[6] = {0, 0, 0, 0, 0, 0};
  if (Scan(c, "%d-%d-%d", f, 3) == 3 && f[0] > 0 && f[1] > 0 && f[2] > 0) {
    if (Scan(c, "%d-%d-%dt%d:%d:%d", f, 6) != 6 && Scan(c, "%d-%d-%d %d:%d:%d", f, 6) != 6)
      Scan(c, "%d-%d-%dutc%d:%d:%d", f, 6);
    i32 d = f[0], y = f[2];
    if (CheckDate(&d, f[1], &y)) {
      SetFields(time_, y, f[1], d, f[3], f[4], f[5]);
      return 1;
    }
  }

  // 6. Day/month/year, optionally a time after a blank.
  i32 g[6] = {0, 0, 0, 0, 0, 0};
  if (Scan(c, "%d/%d/%d", g, 3) == 3 && g[0] > 0 && g[1] > 0 && g[2] > 0) {
    Scan(c, "%d/%d/%d %d:%d:%d", g, 6);
    i32 d = g[0], y = g[2];
    if (CheckDate(&d, g[1], &y)) {
      SetFields(time_, y, g[1], d, g[3], g[4], g[5]);
      return 1;
    }
  }

  // 7. Free text: [day] [month word] [year] [time], or month name first.
  std::string t = s;
  std::string d1 = TakeDigits(t);
  TrimLeadingSpace(t);
  DropDashOrComma(t);
  size_t wn = 0;
  while (wn < t.size() && !IsCDigit(static_cast<unsigned char>(t[wn])) && t[wn] != ' ' && t[wn] != '\t' &&
         t[wn] != '-')
    ++wn;
  std::string w = t.substr(0, wn);
  if (!d1.empty()) {
    t.erase(0, wn);
  } else {
    const size_t mn = t.find_first_of(" -");
    const std::string m = t.substr(0, mn);
    for (size_t i = 0; i < sizeof kMonthNames / sizeof *kMonthNames; ++i) {
      if (m == kMonthNames[i]) {
        w = std::to_string(kMonthNumbers[i]);
        t.erase(0, m.size());
        TrimLeadingSpace(t);
        d1 = TakeDigits(t);
        break;
      }
    }
  }
  if (w.size() > 3) return 0;
  TrimLeadingSpace(t);
  DropDashOrComma(t);
  std::string d2 = TakeDigits(t);
  std::string time_text;
  if (!t.empty()) {
    if (t.find_first_not_of(" :0123456789.") == std::string::npos) {
      time_text = t;
      t.clear();
    } else {
      w = d2;
      size_t skip = 0;
      while (skip < t.size() && !IsAlnum(t[skip])) ++skip;
      t.erase(0, skip);
      d2 = TakeDigits(t);
    }
  }
  i32 result = 0;
  if (t.empty()) {
    const i32 day = ParseI32Clamped(d1.c_str());
    const i32 year = ParseI32Clamped(d2.c_str());
    // The month word: trimmed, leading punctuation dropped, lower case, at most three letters.
    size_t b = 0, e = w.size();
    while (b < e && IsCSpace(static_cast<unsigned char>(w[b]))) ++b;
    while (e > b && IsCSpace(static_cast<unsigned char>(w[e - 1]))) --e;
    std::string word = w.substr(b, e - b);
    size_t lead = 0;
    while (lead < word.size() && (word[lead] == '-' || !IsAlnum(word[lead]))) ++lead;
    word.erase(0, lead);
    for (char& ch : word) ch = ToLowerAscii(ch);
    if (word.size() > 3) word.resize(3);
    i32 month = 0;
    for (i32 i = 0; i < 12; ++i) {
      if (word == kMonthNames[i]) month = i + 1;
    }
    if (month == 0) {
      const i32 v = ParseI32Clamped(word.c_str());
      if (v >= 1 && v <= 12) month = v;
    }
    if (month && day < 32) {
      time_.year = static_cast<u16>(year ? year : CurrentLocalYear());
      time_.month = static_cast<u16>(month);
      time_.day = static_cast<u16>(day ? day : 1);
      result = 1;
    }
  }
  if (!time_text.empty()) {
    i32 hms[3] = {-1, -1, -1};
    Scan(time_text.c_str(), "%d:%d:%d", hms, 3);
    if (hms[0] >= 0 && hms[0] <= 23) {
      time_.hour = static_cast<u16>(hms[0]);
      if (hms[1] >= 0 && hms[1] <= 59) {
        time_.minute = static_cast<u16>(hms[1]);
        if (hms[2] >= 0 && hms[2] <= 59) time_.second = static_cast<u16>(hms[2]);
      }
    }
  }
  return result;
}

i32 ParseDateText(const char* text, i32 n, SystemTime* out) {
  RDateTime dt(SystemTime{});
  const i32 ok = (text && n > 0) ? dt.Parse(RString(text, n)) : 0;
  *out = ok ? dt.Get() : SystemTime{};
  return ok;
}

SystemTime RString::AsSystemTime() const {
  if (IsEmpty()) return SystemTime{};
  RDateTime dt(SystemTime{});
  dt.Parse(*this);
  return dt.Get();
}

}  // namespace lw::foundation
