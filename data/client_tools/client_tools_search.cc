// Free-text and number search through every field of the record and its sub-records.
#include <cstring>
#include <string>

#include "data/client_tools/qorn_lib_client_tools.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

using records::QornLibClient;

namespace {

constexpr size_t kSearchTextMax = 87;
// The record itself is depth 0, so 64 levels of nesting are still searched. This bounds the
// recursion on deeply nested input.
constexpr int kMaxDepth = 64;
const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};

u8 LowerAscii(u8 c) { return (c >= 'A' && c <= 'Z') ? static_cast<u8>(c - 'A' + 'a') : c; }

// One search text in both its readings. A text of digits is tried both ways: "12" is found inside
// strings and also as the value 12.
struct Needle {
  std::string text;  // lowered
  bool isNumber = false;
  i32 number = 0;    // the digits' value, 32 bits wrapping
};

// The year, or one of its decimal prefixes (the year divided by 10, 100, ... while the quotient stays
// above the number), is the number.
bool YearMatches(i32 year, i32 number) {
  if (year == number) return true;
  if (year <= 0 || year < number) return false;
  for (i32 q = year / 10;; q /= 10) {
    // Equality is tested before the exit, so for 2024 and 20 the quotients run 202, 20 and match,
    // while for 21 they run 202, 20 and stop. The number 0 matches any positive year, since the
    // quotient ends at 0.
    if (q == number) return true;
    if (q <= number || q == 0) return false;  // a negative (wrapped) number is never reached
  }
}

// The month (1-12) named by the text: the text is no longer than its English name and begins it.
bool MonthNamed(i32 month, const std::string& text) {
  if (month < 1 || month > 12 || text.empty()) return false;
  const char* name = kMonths[month - 1];
  // "ma" names both march and may; "mayor" is longer than may and names neither.
  return text.size() <= std::strlen(name) && std::strncmp(name, text.c_str(), text.size()) == 0;
}

bool WalkSearch(const u8* fields, const u8* end, const Needle& needle, int depth) {
  // Too deep a branch counts as no match; the caller goes on with the fields after it.
  if (depth > kMaxDepth) return false;
  records::FieldIterator it(fields, end);
  records::FieldView f;
  while (it.Next(&f)) {
    switch (f.type) {
      case '+':
        // An embedded record has its own header to step over, and the length check keeps that step
        // inside the field. A '!' group below is walked from its first data byte.
        if (f.length >= records::kRecordHeaderSize &&
            WalkSearch(f.data + records::kRecordHeaderSize, f.data + f.length, needle, depth + 1)) {
          return true;
        }
        break;
      case '!':
        if (WalkSearch(f.data, f.data + f.length, needle, depth + 1)) return true;
        break;
      case 's':
        if (!needle.text.empty() &&
            QornLibClientTools::ContainsIgnoreCase(f.data, f.length, needle.text.c_str(), static_cast<i32>(needle.text.size()))) {
          return true;
        }
        break;
      case 'E':
        if (needle.isNumber && QornLibClient::FieldToLong(f.data, f.length, f.type) == needle.number) return true;
        break;
      case 'i':
        // Compared as doubles, so 12.5 does not match 12; a 32-bit number converts exactly.
        if (needle.isNumber && QornLibClient::FieldToDouble(f.data, f.length, f.type, -1.0) == static_cast<f64>(needle.number)) {
          return true;
        }
        break;
      case 'y': {
        foundation::FieldValue v;
        v.DecodeWire('y', f.data, f.length);
        if (v.IsNull()) break;
        const foundation::SystemTime t = v.GetSystemTime();
        if (needle.isNumber && (YearMatches(t.year, needle.number) || t.day == needle.number)) return true;
        if (MonthNamed(t.month, needle.text)) return true;
        break;
      }
      default:
        break;
    }
  }
  return false;
}

}  // namespace

i32 QornLibClientTools::ContainsIgnoreCase(const u8* data, i32 length, const char* text, i32 textLength) {
  if (!data || !text || textLength < 1 || length < textLength) return 0;
  // With length 5 and textLength 3 the starts are 0 to 2, so data[at + i] stays within the data.
  for (i32 at = 0; at + textLength <= length; ++at) {
    i32 i = 0;
    while (i < textLength && LowerAscii(data[at + i]) == static_cast<u8>(text[i])) ++i;
    if (i == textLength) return 1;
  }
  return 0;
}

i32 QornLibClientTools::Search(const char* text) {
  if (!text || !current_ || current_->GetTxLength() < 8) return 0;
  Needle needle;
  needle.text.assign(text, strnlen(text, kSearchTextMax));
  // Lowered once here because the walk lowers only the record's bytes, and the month names are
  // lower case.
  for (char& ch : needle.text) ch = static_cast<char>(LowerAscii(static_cast<u8>(ch)));
  needle.isNumber = true;
  // Unsigned, so that long digit runs wrap with a defined result: "4294967297" becomes 1.
  u32 number = 0;
  for (const char ch : needle.text) {
    if (ch < '0' || ch > '9') {
      needle.isNumber = false;
      break;
    }
    number = number * 10u + static_cast<u32>(ch - '0');
  }
  if (needle.isNumber) needle.number = static_cast<i32>(number);
  const u8* record = current_->GetTxBuffer();
  return WalkSearch(record + records::kRecordHeaderSize, record + current_->GetTxLength(), needle, 0) ? 1 : 0;
}

}  // namespace lw::data
