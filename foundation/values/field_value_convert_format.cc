// FieldValue through pictures: money with grouping and negative styles, date pictures, text words; and the
// compact date code.
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/values/field_value.h"
#include "foundation/values/field_value_convert_clocale.h"
#include "foundation/values/rdatetime_format.h"

namespace lw::foundation {

namespace {

struct DateKeyword {
  const char* keyword;
  const char* picture;
};

const DateKeyword kDateKeywords[] = {
    {"d-mmmm-y", "dd'-'MMMM'-'yyyy"}, {"dd-mmmm-y", "dd'-'MMMM'-'yyyy"},
    {"d-mmm-y", "dd'-'MMM'-'yyyy"},   {"dd-mmm-y", "dd'-'MMM'-'yyyy"},
    {"d-mm-y", "dd'-'MM'-'yyyy"},     {"dd-mm-y", "dd'-'MM'-'yyyy"},
    {"d-m-y", "dd'-'M'-'yyyy"},       {"dd-m-y", "dd'-'M'-'yyyy"},
    {"d/mmmm/y", "dd'/'MMMM'/'yyyy"}, {"dd/mmmm/y", "dd'/'MMMM'/'yyyy"},
    {"d/mmm/y", "dd'/'MMM'/'yyyy"},   {"dd/mmm/y", "dd'/'MMM'/'yyyy"},
    {"d/mm/y", "dd'/'MM'/'yyyy"},     {"dd/mm/y", "dd'/'MM'/'yyyy"},
    {"d/m/y", "dd'/'M'/'yyyy"},       {"dd/m/y", "dd'/'M'/'yyyy"},
    {"d mmmm y", "dd' 'MMMM' 'yyyy"}, {"dd mmmm y", "dd' 'MMMM' 'yyyy"},
    {"d mmm y", "dd' 'MMM' 'yyyy"},   {"dd mmm y", "dd' 'MMM' 'yyyy"},
    {"d mm y", "dd' 'MM' 'yyyy"},     {"dd mm y", "dd' 'MM' 'yyyy"},
    {"d m y", "dd' 'M' 'yyyy"},       {"dd m y", "dd' 'M' 'yyyy"},
};
constexpr const char kDefaultDtPicture[] = "dd'-'MMM'-'yyyy";

// Copies at most *size - 1 bytes and adds the NUL. *size is read as the capacity and not updated,
// so a caller that reports a length must set it after this call.
void PutCut(const char* s, size_t n, char* out, i32* size) {
  if (!out || !size || *size <= 0) return;
  if (n > static_cast<size_t>(*size - 1)) n = static_cast<size_t>(*size - 1);
  std::memcpy(out, s, n);
  out[n] = 0;
}

// "$[n s]": the number with n decimals, grouped in threes, with the sign style s.
void FormatMoneyPicture(f64 number, i32 decimals, i32 style, char* out, i32* size) {
  const bool negative = number < 0;
  const f64 magnitude = negative ? -number : number;
  // The largest double prints as 309 integer digits, so with six decimals it still fits.
  char digits[400];
  // The C locale guarantees the '.' that strchr looks for below.
  CLocaleScope c_locale;
  // A count above 6 falls back to six decimals.
  if (decimals >= 0 && decimals <= 6) {
    std::snprintf(digits, sizeof digits, "%.*f", decimals, magnitude);
  } else {
    std::snprintf(digits, sizeof digits, "%f", magnitude);
  }
  const char* point = std::strchr(digits, '.');
  const size_t int_len = point ? static_cast<size_t>(point - digits) : std::strlen(digits);

  std::string text;
  if (negative) {
    // Bit 0 adds the dollar sign, bit 2 uses parentheses instead of a minus, and bit 1 puts the
    // sign or parenthesis before the dollar: style 1 gives "$-", style 3 "-$", style 7 "($".
    // Without bit 0, bit 1 changes nothing.
    switch (style & 7) {
      case 0: case 2: text = "-"; break;
      case 1: text = "$-"; break;
      case 3: text = "-$"; break;
      case 4: case 6: text = "("; break;
      case 5: text = "$("; break;
      case 7: text = "($"; break;
    }
  } else if (style & 1) {
    text = "$";
  }
  if (int_len == 0) {
    text += '0';
  } else {
    // The first group takes the odd digits: 1234567 has 7, so "1" is followed by ",234" and
    // ",567". A length divisible by three starts with a full group, which avoids a leading comma.
    size_t first = int_len % 3;
    if (first == 0) first = 3;
    text.append(digits, first);
    for (size_t i = first; i < int_len; i += 3) {
      text += ',';
      text.append(digits + i, 3);
    }
  }
  if (point) text += point;
  if (negative && (style & 7) >= 4) text += ')';
  PutCut(text.data(), text.size(), out, size);
  *size = static_cast<i32>(std::strlen(out));
}

// Raises the first ASCII letter after each start and lowers the others. Only a letter ends the
// start state, so digits and punctuation are passed over: "3rd place" in word case becomes "3Rd
// Place".
void CaseRule(std::string& text, bool (*starts_next)(char)) {
  bool at_start = true;
  for (char& c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      c = at_start ? ToUpperAscii(c) : ToLowerAscii(c);
      at_start = false;
    } else if (starts_next(c)) {
      at_start = true;
    }
  }
}

// Applies the words from left to right, each to the result of the one before, and stops at the
// first unknown word. In "upper reverse]" the space and the bracket are both skipped as
// separators, and the empty rest ends the loop.
void ApplyWords(const char* words, std::string& text) {
  const char* p = words;
  struct Word {
    const char* name;
    void (*apply)(std::string&);
  };
  static const Word kWords[] = {
      {"upper", [](std::string& t) { for (char& c : t) c = ToUpperAscii(c); }},
      {"lower", [](std::string& t) { for (char& c : t) c = ToLowerAscii(c); }},
      {"reverse", [](std::string& t) { t.assign(t.rbegin(), t.rend()); }},
      {"sentencecase", [](std::string& t) { CaseRule(t, [](char c) { return c == '.'; }); }},
      {"wordcase", [](std::string& t) { CaseRule(t, [](char c) { return c == ' ' || c == '\t'; }); }},
      {"collapse",
       [](std::string& t) {
         // Drops every space and tab, not just repeated ones: "a  b" becomes "ab".
         std::string kept;
         for (char c : t)
           if (c != ' ' && c != '\t') kept += c;
         t.swap(kept);
       }},
  };
  for (;;) {
    const Word* found = nullptr;
    for (const Word& w : kWords) {
      // This is a prefix match. No name in the table begins with another, so the order of entries
      // does not matter; a new word must keep that true or be placed with care.
      if (std::strncmp(p, w.name, std::strlen(w.name)) == 0) {
        found = &w;
        break;
      }
    }
    if (!found) return;
    found->apply(text);
    p += std::strlen(found->name);
    if (!*p) return;
    ++p;  // one separator character
  }
}

// Two decimal digits (0-99) as one character of the code alphabet.
char CodeChar(i32 v) {
  // Values 26 to 31 become 3, 4, 6, 7, 8 and 9. From 32 on, adding to 'A' lands on the lower-case
  // letters: 32 is 'a' and 57 is 'z'.
  static const char kHigh[] = "346789";
  if (v < 26) return static_cast<char>('A' + v);
  if (v < 32) return kHigh[v - 26];
  return static_cast<char>('A' + v);
}

}  // namespace

// The picture's prefix picks the rendering: "$[" for amounts, "dt[" for dates, "txt[" for word
// rules, anything else for plain text. A "$[" picture on a value that offers no number falls
// through to the later cases.
void FieldValue::Format(const char* picture, char* out, i32* size) {
  if (out && size && *size > 0) out[0] = 0;
  if (!picture) picture = "";
  if (std::strncmp(picture, "$[", 2) == 0) {
    bool have_number = true;
    f64 number = 0.0;
    if (type == kFvLong64 && subtype == kFvsMoney) {
      number = static_cast<f64>(GetLong64()) / 10000.0;
    } else if (type == kFvDouble) {
      number = GetDoubleRaw();
    } else if (type == kFvBytes && subtype == kFvsText) {
      number = length > 0 ? ParseDoubleC(CStr()) : 0.0;
    } else {
      have_number = false;
    }
    if (have_number) {
      const char* p = picture + 2;
      // Both numbers default to 0 and stop growing once they reach 1000, so a long digit run
      // cannot overflow. "$[2s3]" gives two decimals and style 3, which turns -1234.5 into
      // "-$1,234.50".
      i32 decimals = 0, style = 0;
      while (IsCDigit(static_cast<unsigned char>(*p)) && decimals < 1000) decimals = decimals * 10 + (*p++ - '0');
      if (*p == 's') {
        ++p;
        while (IsCDigit(static_cast<unsigned char>(*p)) && style < 1000) style = style * 10 + (*p++ - '0');
      }
      if (out && size && *size > 0) FormatMoneyPicture(number, decimals, style, out, size);
      return;
    }
  } else if (std::strncmp(picture, "dt[", 3) == 0) {
    const char* key = picture + 3;
    const char* close = std::strchr(key, ']');
    // Without a closing bracket the rest of the picture is the keyword. The match is exact and
    // case-sensitive; an unlisted keyword keeps the default picture.
    const std::string keyword = close ? std::string(key, close) : std::string(key);
    const char* date_picture = kDefaultDtPicture;
    for (const DateKeyword& k : kDateKeywords) {
      if (keyword == k.keyword) {
        date_picture = k.picture;
        break;
      }
    }
    // This works on the value itself, which is why Format is not const. On failure out keeps the
    // empty string set at the top.
    if (!ConvertToSystemTime()) {
      if (size) *size = 0;
      return;
    }
    char buf[45];
    const i32 n = FormatDatePicture(GetSystemTime(), date_picture, buf, sizeof buf);
    PutCut(buf, static_cast<size_t>(n), out, size);
    // Must follow PutCut, which needs *size to be the capacity still.
    if (size) *size = out && *size > 0 ? static_cast<i32>(std::strlen(out)) : 0;
    return;
  }
  if (!out || !size || *size <= 0) return;
  // Tested before "txt[", so word rules are not applied to a Long64 money value. It prints
  // ungrouped with two decimals: 125000 gives "12.50".
  if (type == kFvLong64 && subtype == kFvsMoney) {
    char buf[400];
    CLocaleScope c_locale;
    const int n = std::snprintf(buf, sizeof buf, "%.2f", static_cast<f64>(GetLong64()) / 10000.0);
    PutCut(buf, static_cast<size_t>(n < 0 ? 0 : n), out, size);
    *size = static_cast<i32>(std::strlen(out));
    return;
  }
  if (std::strncmp(picture, "txt[", 4) == 0) {
    // The text is cut to the caller's size before the words run, so "reverse" turns round the cut
    // text, not the full one.
    std::string text(static_cast<size_t>(*size), '\0');
    ToString(text.data(), static_cast<u32>(*size));
    text.resize(std::strlen(text.c_str()));
    ApplyWords(picture + 4, text);
    std::memset(out, 0, static_cast<size_t>(*size));
    PutCut(text.data(), text.size(), out, size);
    return;
  }
  ToString(out, static_cast<u32>(*size));
}

// Writes a short code: the date's digits taken in pairs, a '-', then the time in base 32. As type
// 126, 2024-03-15 14:30:05 gives "UYDP-ELU7". Values of any type but 125 and 126 leave out
// untouched.
void FieldValue::DateCode(char* out, u32 size) const {
  if (!out || size == 0) return;
  i64 year, month, day, hour, minute, second;
  if (type == kFvBrokenTime) {
    const BrokenDownTime t = GetBrokenTime();
    year = static_cast<i64>(t.years_since_1900) + 1900;
    month = t.month;  // the stored 0-11 month, as codes have always been made
    day = t.day;
    hour = t.hour;
    minute = t.minute;
    second = t.second;
  } else if (type == kFvSystemTime) {
    const SystemTime st = GetSystemTime();
    year = st.year;
    month = st.month;
    day = st.day;
    hour = st.hour;
    minute = st.minute;
    second = st.second;
  } else {
    return;
  }
  char digits[64];
  std::snprintf(digits, sizeof digits, "%" PRId64 "%2.2" PRId64 "%2.2" PRId64, year, month, day);
  std::string code;
  // "20240315" splits into 20, 24, 03 and 15, giving U, Y, D and P. With an odd number of digits
  // the last one is coded alone.
  for (size_t i = 0; digits[i] && code.size() < 10; i += 2) {
    i32 v = digits[i] - '0';
    if (digits[i] == '-') v = 0;
    if (digits[i + 1]) {
      v = v * 10 + (digits[i + 1] == '-' ? 0 : digits[i + 1] - '0');
    }
    code += CodeChar(v);
    if (!digits[i + 1]) break;
  }
  code += '-';
  char time_digits[64];
  std::snprintf(time_digits, sizeof time_digits, "%2.2" PRId64 "%2.2" PRId64 "%2.2" PRId64, hour, minute, second);
  // The time digits are read as one decimal number, so 14:30:05 becomes 143005.
  u64 t = 0;
  for (const char* p = time_digits; IsCDigit(static_cast<unsigned char>(*p)); ++p) t = t * 10 + static_cast<u64>(*p - '0');
  char groups[16];
  i32 g = 0;
  // Groups come out lowest first and are reversed below. The body runs at least once, so midnight
  // still yields one 'A'.
  do {
    groups[g++] = CodeChar(static_cast<i32>(t % 32));
    t /= 32;
  } while (t && g < 16);
  while (g > 0) code += groups[--g];
  i32 room = static_cast<i32>(size > INT32_MAX ? INT32_MAX : size);
  PutCut(code.data(), code.size(), out, &room);
}

}  // namespace lw::foundation
