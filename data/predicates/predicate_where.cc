// The where fragments and free-text terms of a predicate, in the data server's SQL dialect: a date
// function jov$date(<date text>), and "ignore case" after a comparison. Every literal is complete: values
// are quoted (quotes doubled) unless the column may be numeric and they are a number's canonical text,
// names must be identifiers, and nothing is ever cut.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "data/predicates/http_predicate.h"
#include "data/predicates/internal/value_text.h"
#include "exchange/diagnostics/flow_error.h"
#include "foundation/encoding/ascii.h"
#include "platform/clock.h"

namespace lw::data {

namespace {

// Plain ASCII ranges, so the answer does not change with the process locale and no byte above 127
// counts as a letter.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foundation::ToLowerAscii(a[i]) != foundation::ToLowerAscii(b[i])) return false;
  }
  return true;
}

// Refusing an empty part is what makes IsSafeColumnName turn down "a." and ".a".
bool IsIdentifier(std::string_view part) {
  if (part.empty() || !(IsLetter(part[0]) || part[0] == '_')) return false;
  for (char c : part) {
    if (!(IsLetter(c) || IsDigit(c) || c == '_' || c == '$')) return false;
  }
  return true;
}

// Appends each text in order; a growing string, so nothing is ever cut.
template <class... Parts>
std::string Join(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

std::string Number(i32 v) {
  // The longest text, "-2147483648", takes 11 characters and the NUL.
  char text[16];
  std::snprintf(text, sizeof text, "%" PRId32, v);
  return text;
}

// SearchMonth both recognises these names and writes them into its dates, so the order must stay
// January to December.
constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
// May has no entry of its own, as its short name is the whole name. SearchMonth skips the empty
// string; compared like the others, it would make an empty value mean May.
constexpr const char* kLongMonths[] = {"january", "february", "march",     "april",   "",        "june",
                                       "july",    "august",   "september", "october", "november", "december"};

}  // namespace

// Only the inside of a literal is made here, "it's" becoming "it''s"; the caller adds the
// surrounding quotes.
std::string QornZunHttpPredicate::DoubleQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Reads an optional minus, the integer digits and then an optional fraction, and refuses as soon
// as one part is not canonical. "-12.25" passes with four significant digits; "1.2.3" fails
// because the scan stops before the end of the text.
bool QornZunHttpPredicate::IsBareNumber(std::string_view text) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t intStart = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  const size_t intDigits = i - intStart;
  // An integer part: "0", or digits without a leading zero.
  if (intDigits == 0 || (intDigits > 1 && text[intStart] == '0')) return false;
  if (i == text.size()) {
    // "-0" is the text of no integer SQL gives back.
    if (intDigits == 1 && text[intStart] == '0' && intStart == 1) return false;
    // Any 18-digit number fits a signed 64-bit integer, which some 19-digit ones do not.
    return intDigits <= 18;
  }
  if (text[i] != '.') return false;
  const size_t fracStart = ++i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  const size_t fracDigits = i - fracStart;
  if (i != text.size() || fracDigits == 0 || text.back() == '0') return false;
  // "-0.5" is fine; the digits in all must stay within what a double gives back as the same text.
  const bool zeroInt = intDigits == 1 && text[intStart] == '0';
  // The zero before the point is not significant, nor are the zeros right behind it: "0.0125"
  // starts with 4 digits and loses one, leaving 3. The last test also limits the fraction as a
  // whole, so "0.000" followed by 15 digits is refused although only 15 are significant.
  size_t significant = (zeroInt ? 0 : intDigits) + fracDigits;
  if (zeroInt) {
    size_t lead = fracStart;
    while (lead < text.size() && text[lead] == '0') {
      --significant;
      ++lead;
    }
    // Below 0.0001 a double's text turns to an exponent ("1e-05"): no longer the same text.
    if (lead - fracStart > 3) return false;
  }
  return significant <= 15 && fracDigits <= 15;
}

i32 QornZunHttpPredicate::NeedsQuotes(std::string_view text) { return IsBareNumber(text) ? 0 : 1; }

bool QornZunHttpPredicate::IsSafeColumnName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // Only the first dot splits the name. A second one stays in the right-hand part, where
  // IsIdentifier refuses it, so "a.b.c" fails.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return IsIdentifier(name);
  return IsIdentifier(name.substr(0, dot)) && IsIdentifier(name.substr(dot + 1));
}

// A single "-" is needed for dates such as 1-mar-2020, but two in a row start a comment in SQL.
// The empty text passes.
bool QornZunHttpPredicate::IsSafeDateText(std::string_view text) {
  for (char c : text) {
    if (!(IsLetter(c) || IsDigit(c) || std::strchr(" -/:.+[]", c))) return false;
  }
  return text.find("--") == std::string_view::npos;
}

// The name is tested first and the function returns at once, so a call reports at most one flow
// point.
bool QornZunHttpPredicate::Refused(const char* column) const {
  if (!column || !IsSafeColumnName(column)) {
    exchange::ReportFlowPoint(kFlowWhereNameRefused);
    return true;
  }
  if (value_.find('\0') != std::string::npos) {
    exchange::ReportFlowPoint(kFlowWhereValueRefused);
    return true;
  }
  return false;
}

std::string QornZunHttpPredicate::ValueLiteral(bool numeric) const {
  return numeric && IsBareNumber(value_) ? value_ : Join("'", QuotedValue(), "'");
}

// Splits at the commas and judges the items one by one: "1,x,05" gives 1,'x','05' for a column
// that may be numeric. An empty value is one empty item and gives ''.
std::string QornZunHttpPredicate::ItemLiterals(bool numeric) const {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t comma = value_.find(',', start);
    // Without a further comma the count is npos, which takes the rest of the text. After a
    // trailing comma start equals the length, which substr allows, so the last item is empty.
    const std::string_view item = std::string_view(value_).substr(start, comma == std::string::npos ? comma : comma - start);
    if (start > 0) out += ',';
    out += numeric && IsBareNumber(item) ? std::string(item) : Join("'", DoubleQuotes(item), "'");
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Column must already have passed Refused, because it is used here without a null or name check.
// Codes without a case, 64 among them, give an empty fragment.
std::string QornZunHttpPredicate::GenericFor(const char* column, i32 code, bool numeric) const {
  // Indexed by the operator code; the entry for 0 is empty because kEqual has its own case.
  static constexpr const char* kSigns[] = {"", "<", "<=", ">", ">=", "<>"};
  const std::string name = column;
  const std::string quoted = QuotedValue();
  const bool bare = numeric && IsBareNumber(value_);
  switch (code) {
    case kEqual:
      return bare ? Join(" ", name, " =", value_) : Join(" ", name, " ='", quoted, "'");
    case kLess: case kLessEqual: case kGreater: case kGreaterEqual: case kNotEqual:
      return Join(" ", name, " ", kSigns[code], " ", ValueLiteral(numeric));
    case kLike:
      return Join(" ", name, " like '%", quoted, "%'");
    case kLikeIgnoreCase:
      return Join(" ", name, " like '%", quoted, "%' ignore case");
    case kEqualIgnoreCase:
      // Digits have no case, so a bare number needs no "ignore case".
      return bare ? Join(" ", name, " =", value_) : Join(" ", name, " ='", quoted, "' ignore case");
    case kNullTest:
      if (EqualsNoCase(value_, "null")) return Join(" ", name, " is NULL");
      if (EqualsNoCase(value_, "notnull")) return Join(" ", name, " is not NULL");
      return "";
    case kStartingIgnoreCase:
      return Join(" ", name, " like '", quoted, "%' ignore case");
    case kIn:
      return Join(" ", name, " in (", ItemLiterals(numeric), ")");
    case kNotIn:
      return Join(" ", name, " not in (", ItemLiterals(numeric), ")");
    case kEqualOrNull:
      // Only an empty value or "0" also accepts NULL; "7" becomes a plain equality.
      if (!value_.empty() && value_ != "0") return GenericFor(column, kEqual, numeric);
      return Join(" (", name, " =0 or ", name, " is NULL) ");
    case kStarting:
      return Join(" ", name, " like '", quoted, "%'");
    default:
      return "";
  }
}

std::string QornZunHttpPredicate::WhereFragment(const char* column) const {
  if (Refused(column)) return "";
  // The column's type is not known: a canonical number reads the same bare or quoted whatever it is.
  return GenericFor(column, EffectiveCode(), true);
}

std::string QornZunHttpPredicate::WhereBoolean(const char* column) const {
  if (Refused(column)) return "";
  // Any nonzero integer means yes, so "1" and "5" both give " <> 0". The test looks at the outer
  // code, so typing and speaking go on to GenericFor.
  if (code_ == kEqual) return Join(" ", column, ValueAsLong() == 0 ? " =0" : " <> 0");
  return GenericFor(column, EffectiveCode(), true);
}

std::string QornZunHttpPredicate::WhereInteger(const char* column) const {
  if (Refused(column)) return "";
  static constexpr const char* kForms[] = {" =", " < ", " <= ", " > ", " >= ", " <> "};
  // Writing the parsed integer instead of the text means that only digits and a sign can reach the
  // SQL: "12abc" with code 1 on column qty gives " qty < 12".
  if (code_ >= kEqual && code_ <= kNotEqual) return Join(" ", column, kForms[code_], Number(ValueAsLong()));
  return GenericFor(column, EffectiveCode(), true);
}

std::string QornZunHttpPredicate::WhereNumber(const char* column) const {
  if (Refused(column)) return "";
  return GenericFor(column, EffectiveCode(), true);
}

std::string QornZunHttpPredicate::WhereText(const char* column) const {
  // Code 64 is handled before Refused, so the column is not looked at and may even be null.
  const i32 code = EffectiveCode();
  // The program that set code 64 owns the value as SQL; nothing else reaches this.
  if (code == kRawFragment) return value_;
  if (Refused(column)) return "";
  static constexpr const char* kSigns[] = {" =", " < ", " <= ", " > ", " >= ", " <> "};
  const std::string name = column;
  const std::string quoted = QuotedValue();
  switch (code) {
    // Numbers are quoted here too, so that a text column is compared as text: "a=5" gives " a
    // ='5'".
    case kEqual: case kLess: case kLessEqual: case kGreater: case kGreaterEqual: case kNotEqual:
      return Join(" ", name, kSigns[code], "'", quoted, "'");
    case kLike:
      return Join(" ", name, " like '%", quoted, "%'");
    case kLikeIgnoreCase:
      return Join(" ", name, " like '%", quoted, "%' ignore case");
    case kEqualIgnoreCase:
      return Join(" ", name, " ='", quoted, "' ignore case");
    case kNullTest: case kIn: case kNotIn:
      return GenericFor(column, code, false);
    case kStartingIgnoreCase:
      return Join(" ", name, " like '", quoted, "%' ignore case");
    case kStarting:
      return Join(" ", name, " like '", quoted, "%'");
    case kInComma: {
      std::string out = Join(" ", name, " in (");
      size_t start = 0;
      // The value does not change inside the loop, so this only keeps an empty value from adding
      // an item; the way out is the break after the last one.
      while (!value_.empty()) {
        const size_t comma = value_.find(',', start);
        if (start > 0) out += ',';
        out += Join("'", DoubleQuotes(std::string_view(value_).substr(start, comma == std::string::npos ? comma : comma - start)), "'");
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out + ")";
    }
    case kNullOrEmpty:
      return Join(" ( ", name, " is NULL or ", name, " = '')");
    default:
      return "";
  }
}

std::string QornZunHttpPredicate::WhereDate(const char* column) const {
  if (Refused(column)) return "";
  const std::string name = column;
  static constexpr const char* kSigns[] = {" = ", " < ", " <= ", " > ", " >= ", " <> "};
  if ((code_ >= kEqual && code_ <= kNotEqual) || code_ == kOnDay) {
    // The value stands bare inside the date function, so only the date grammar's characters may pass.
    if (!IsSafeDateText(value_)) {
      exchange::ReportFlowPoint(kFlowWhereDateRefused);
      return "";
    }
    if (code_ == kOnDay) {
      // From the start of the day up to, but not including, the next one, so any time within the
      // day matches without naming its last moment.
      return Join(" ", name, " >= jov$date(", value_, ") and ", name, " < jov$date(", value_, "[+1d])");
    }
    return Join(" ", name, kSigns[code_], "jov$date(", value_, ")");
  }
  if (code_ == kNullTest) {
    if (EqualsNoCase(value_, "null")) return Join(" ", name, " is NULL");
    if (EqualsNoCase(value_, "notnull")) return Join(" ", name, " is not NULL");
    // This and "null2" are opposites: a date before 1980 counts as no date, just like NULL.
    if (EqualsNoCase(value_, "notnull2")) return Join(" (", name, " is not NULL and ", name, " >= jov$date(1-jan-1980))");
    if (EqualsNoCase(value_, "null2")) return Join(" (", name, " is NULL or ", name, " < jov$date(1-jan-1980))");
    return "";
  }
  return GenericFor(column, EffectiveCode(), false);
}

std::string QornZunHttpPredicate::SearchInteger(const char* column) const {
  if (Refused(column)) return "";
  const size_t start = !value_.empty() && value_[0] == '-' ? 1 : 0;
  // A lone "-" has nothing after its sign and ends here.
  if (start >= value_.size()) return "";
  for (size_t i = start; i < value_.size(); ++i) {
    if (!IsDigit(value_[i])) return "";
  }
  return Join(" or ", column, "=", value_);
}

std::string QornZunHttpPredicate::SearchAmount(const char* column) const {
  if (Refused(column)) return "";
  const size_t start = value_.size() > 1 && value_[0] == '-' ? 1 : 0;
  if (start >= value_.size()) return "";
  for (size_t i = start; i < value_.size(); ++i) {
    if (!IsDigit(value_[i])) return "";
  }
  const std::string name = column;
  // An amount typed without its fraction finds the whole unit: "12" looks from 12 to 12.99.
  return Join(" or (", name, ">=", value_, " and ", name, " <= ", value_, ".99)");
}

std::string QornZunHttpPredicate::SearchText(const char* column) const {
  // An empty value leaves first, without a flow point; its pattern '%%' would match any text that
  // is not NULL.
  if (value_.empty() || Refused(column)) return "";
  return Join(" or ", column, " like '%", QuotedValue(), "%' ignore case");
}

std::string QornZunHttpPredicate::SearchMonth(const char* column) const { return SearchMonth(column, static_cast<time_t>(plat::WallClockSeconds())); }

std::string QornZunHttpPredicate::SearchMonth(const char* column, time_t now) const {
  if (Refused(column)) return "";
  const std::string name = column;
  if (EqualsNoCase(value_, "yesterday")) {
    return Join(" or (", name, " >= jov$date(yesterday) and ", name, " < jov$date(today))");
  }
  int month = 0;
  for (int i = 0; i < 12 && month == 0; ++i) {
    if (EqualsNoCase(value_, kMonths[i]) || (*kLongMonths[i] && EqualsNoCase(value_, kLongMonths[i]))) month = i + 1;
  }
  if (month == 0) return "";
  std::tm utc{};
  gmtime_r(&now, &utc);
  const i32 thisYear = utc.tm_year + 1900;
  // A month name means its latest start that is not in the future. In March 2020 "mar" is 2020 and
  // "apr" is 2019.
  const i32 year = month <= utc.tm_mon + 1 ? thisYear : thisYear - 1;
  // The range ends before the first day of the following month. December therefore ends in the
  // next year, and the remainder by 12 brings its index back to "jan".
  const i32 nextYear = month == 12 ? year + 1 : year;
  return Join(" or (", name, " >= jov$date(1-", kMonths[month - 1], "-", Number(year), ") and ", name,
              " < jov$date(1-", kMonths[month % 12], "-", Number(nextYear), "))");
}

}  // namespace lw::data
