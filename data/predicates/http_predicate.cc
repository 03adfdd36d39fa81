/*
 * Turns the text of one filter condition (field name, operator, value) into a predicate and tests
 * values against it. Parse cuts the text into its three parts and ClassifyOperator reduces the
 * operator to a numeric code, on which the Match methods then switch. The value is kept as text; a
 * typed form of it and the field number are worked out on first use and stored, so testing a value
 * can change the object. Predicates can also hold children under a lock, and can be written out as
 * request records. The raw-fragment code is refused wherever it is asked for in text.
 */
#include "data/predicates/http_predicate.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/predicates/internal/value_text.h"
#include "exchange/diagnostics/flow_error.h"
#include "foundation/encoding/ascii.h"
#include "foundation/values/field_value_convert_clocale.h"
#include "foundation/values/rdatetime.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {

using foundation::FieldValue;

namespace {

// Characters a field name may contain; the first one outside this set ends the name in Parse.
// Operator signs are not among them, so "f12>=5" splits without spaces, while '-' and '.' stay
// part of the name.
constexpr std::string_view kNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0987654321_-.";

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// A decimal number in the 32-bit range, the whole text (after one '-' when longer than one character).
bool ReadCodeNumber(std::string_view text, i32* out) {
  std::string_view digits = text;
  // A lone "-" is not stripped and so fails the digit test below.
  if (digits.size() > 1 && digits[0] == '-') digits.remove_prefix(1);
  // At most 11 digits keeps the value well inside 64 bits, so strtoll cannot overflow and the
  // range test after it decides: 99999999999 is read correctly and then rejected.
  if (digits.empty() || digits.size() > 11) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // The copy supplies the terminating zero that a string_view does not promise.
  const i64 v = std::strtoll(std::string(text).c_str(), nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<i32>(v);
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foundation::ToLowerAscii(a[i]) != foundation::ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = foundation::ToLowerAscii(c);
  return out;
}

// The finite test keeps NaN out, which would otherwise count as a fraction because it differs from
// its own truncation.
bool HasFraction(f64 v) { return std::isfinite(v) && v != std::trunc(v); }

}  // namespace

// Copies the parsed parts and codes. Children, a typed value and the cached field number are not
// taken over, so a value given through SetTypedValue does not reach the copy.
QornZunHttpPredicate::QornZunHttpPredicate(const QornZunHttpPredicate* other) {
  if (!other) return;
  name_ = other->name_;
  operatorText_ = other->operatorText_;
  value_ = other->value_;
  code_ = other->code_;
  inner_ = other->inner_;
}

// Children are deleted only by a predicate that owns them, and each runs this destructor for its
// own children. Otherwise whoever created them must free them.
QornZunHttpPredicate::~QornZunHttpPredicate() {
  if (!ownsChildren_) return;
  std::lock_guard<std::mutex> guard(childrenLock_);
  for (QornZunHttpPredicate* child : children_) delete child;
  children_.clear();
}

// Takes name, operator and value from left to right, dropping at most one separator between them.
// "f12>=5" gives f12, >= and 5; "f5,in,1,2" gives f5, in and "1,2", since the value is the whole
// remainder. A length below 1 means zero-terminated text. The parts are stored even when the
// result is 0, which says that the name or operator is empty or the code was refused.
i32 QornZunHttpPredicate::Parse(const char* text, i32 length) {
  if (!text || !*text) return 0;
  if (length < 1) length = static_cast<i32>(std::strlen(text));
  if (length < 1) return 0;
  std::string_view work(text, static_cast<size_t>(length));
  // find_first_not_of gives npos when all characters qualify; min turns that into the text's
  // length.
  size_t n = std::min(work.find_first_not_of(kNameChars), work.size());
  name_.assign(work.substr(0, n));
  // The cached number belongs to the previous name.
  numberCache_ = 0;
  work.remove_prefix(n);
  if (!work.empty() && IsSeparator(work[0])) work.remove_prefix(1);
  n = std::min(work.find_first_not_of("><=!"), work.size());
  // No operator sign here, so the operator is a word such as "like" and runs to the next
  // separator.
  if (n == 0) {
    n = 0;
    while (n < work.size() && !IsSeparator(work[n])) ++n;
  }
  operatorText_.assign(work.substr(0, n));
  work.remove_prefix(n);
  if (!work.empty() && IsSeparator(work[0])) work.remove_prefix(1);
  value_.assign(work);
  // Makes Typed() read the new value text instead of returning the old typed value.
  hasTyped_ = false;
  // Has to follow the assignment of value_, because the embed form reads its operator from the
  // value and cuts it off there.
  ClassifyOperator();
  // The text asked for the raw-fragment code, which text may not choose (ClassifyOperator made it 0).
  if (rawRefused_) return 0;
  return !operatorText_.empty() && !name_.empty() ? 1 : 0;
}

// Tries the exact, case-sensitive spellings first, then the prefixes, then a plain decimal code.
// -1 stands for unknown and is also the answer for the raw-fragment number.
i32 QornZunHttpPredicate::OperatorCode(std::string_view text) {
  static constexpr struct {
    std::string_view text;
    i32 code;
  } kTable[] = {{"=", 0},      {"eq", 0},       {"<", 1},  {"lt", 1},    {"<=", 2},
                {"le", 2},     {">", 3},        {"gt", 3}, {">=", 4},    {"ge", 4},
                {"!=", 5},     {"<>", 5},       {"ne", 5}, {"like", 7},  {"like.ignorecase", 8},
                {"=ignorecase", 9}, {"starting.ignorecase", 11}, {"in", 12}, {"notin", 13},
                {"not.in", 13}, {"starting", 16}, {"incomma", 22}};
  for (const auto& entry : kTable) {
    if (entry.text == text) return entry.code;
  }
  // A prefix is enough, so that "typing.eq" is recognised here and ClassifyOperator can read the
  // part after the dot.
  if (StartsWith(text, "typing")) return kTyping;
  if (StartsWith(text, "speaking")) return kSpeaking;
  if (StartsWith(text, "embed")) return kEmbed;
  i32 number = 0;
  if (ReadCodeNumber(text, &number)) return number == kRawFragment ? -1 : number;
  return -1;
}

// Sets code_, inner_ and rawRefused_ from the operator text. A decimal operator is used as the
// code directly. An embed operator takes its real operator from parentheses at the start of the
// value, and a typing or speaking operator may name an inner one after a dot: "typing.eq" gives
// inner code 0, "typing" alone leaves -1, which EffectiveCode resolves.
void QornZunHttpPredicate::ClassifyOperator() {
  inner_ = -1;
  rawRefused_ = false;
  // OperatorCode answers -1 both for unknown text and for the raw-fragment number. This tells the
  // two apart, so that the refusal is reported and Parse can return 0.
  auto refuseRaw = [this](std::string_view text) {
    i32 asked = 0;
    if (ReadCodeNumber(text, &asked) && asked == kRawFragment) {
      rawRefused_ = true;
      exchange::ReportFlowPoint(kFlowPredicateRawRefused);
    }
  };
  i32 number = 0;
  if (ReadCodeNumber(operatorText_, &number)) {
    refuseRaw(operatorText_);
    code_ = number == kRawFragment ? 0 : number;
    return;
  }
  code_ = OperatorCode(operatorText_);
  if (code_ == kEmbed) {
    code_ = 0;
    if (!value_.empty() && value_[0] == '(') {
      const size_t close = value_.find(')');
      if (close != std::string::npos) {
        // With the value "(like)abc" the closing parenthesis is at 5: inner becomes "like", the
        // value shrinks to "abc" and the code is 7. Without both parentheses the code stays 0 and
        // the value is untouched.
        const std::string inner = value_.substr(1, close - 1);
        value_.erase(0, close + 1);
        refuseRaw(inner);
        code_ = OperatorCode(inner);
      }
    }
  } else if (code_ == kTyping || code_ == kSpeaking) {
    const size_t dot = operatorText_.find('.', 1);
    if (dot != std::string::npos) {
      refuseRaw(std::string_view(operatorText_).substr(dot + 1));
      inner_ = OperatorCode(std::string_view(operatorText_).substr(dot + 1));
    }
  }
  // Unknown operators fall back to 0, the code of "=", so Parse still accepts them; a refused one
  // gets the same code but makes Parse return 0.
  if (code_ == -1 || rawRefused_) code_ = 0;
  if (rawRefused_) inner_ = -1;
}

// Parses, then replaces a name found in the DMEF definitions by "f" and its field number. The
// result is that of Parse, whether or not a definition was found.
i32 QornZunHttpPredicate::ParseWithDefinitions(const char* text, i32 length, records::QornLibClient* definitions) {
  const i32 result = Parse(text, length);
  if (name_.empty() || !definitions) return result;
  // The fields are tried in this order over all definitions, so a match in 162 anywhere wins over
  // one in 163 or 11.
  for (u32 field : {162u, 163u, 11u}) {
    bool renamed = false;
    records::QornLibClient dmef;
    for (i32 index = 0; definitions->GetSubRecord("DMEF", index, &dmef, 1); ++index) {
      char buffer[132] = {};
      i32 length = 0;
      const u8* data = dmef.FindTxField(field, &length);
      if (!data || length <= 0) continue;
      // At most 131 bytes of the definition's text, up to its first zero byte, take part in the
      // comparison.
      const size_t n = std::min(static_cast<size_t>(length), sizeof buffer - 1);
      std::memcpy(buffer, data, n);
      if (!EqualsNoCase(std::string_view(buffer, strnlen(buffer, n)), name_)) continue;
      i32 numberLength = 0;
      const u8* number = dmef.FindTxField(10, &numberLength);
      const i32 fieldNumber = number ? records::QornLibClient::FieldToLong(number, numberLength, 'E') : 0;
      // A matching definition without a positive number does not rename, and the search goes on.
      if (fieldNumber > 0) {
        char renamedText[16];
        std::snprintf(renamedText, sizeof renamedText, "f%" PRId32, fieldNumber);
        SetName(renamedText);
        renamed = true;
      }
    }
    if (renamed) break;
  }
  return result;
}

// A typing or speaking predicate without a usable inner operator counts as a contains test that
// ignores case.
i32 QornZunHttpPredicate::EffectiveCode() const {
  if (code_ == kTyping || code_ == kSpeaking) return inner_ < 0 ? kLikeIgnoreCase : inner_;
  return code_;
}

// value_ keeps its text. Equality tests and date ordering use the typed value; the like, starting,
// list and numeric ordering tests go on reading value_.
void QornZunHttpPredicate::SetTypedValue(const FieldValue& value) {
  typed_ = value;
  hasTyped_ = true;
}

FieldValue& QornZunHttpPredicate::Typed() {
  if (!hasTyped_) {
    typed_.SetText(value_.data(), static_cast<u32>(value_.size()));
    hasTyped_ = true;
  }
  return typed_;
}

// Accepts a bare number or one after f or F: "12" and "f12" both give 12. A result of 0 means no
// number and is not cached as such, so it is worked out again at each call.
i32 QornZunHttpPredicate::FieldNumber() {
  if (numberCache_ != 0) return numberCache_;
  const i32 asNumber = internal::LeadingLong(name_);
  if (asNumber > 0) return numberCache_ = asNumber;
  if (!name_.empty() && (name_[0] == 'f' || name_[0] == 'F')) {
    return numberCache_ = internal::LeadingLong(std::string_view(name_).substr(1));
  }
  return 0;
}

void QornZunHttpPredicate::AddChild(QornZunHttpPredicate* child) {
  if (!child) return;
  std::lock_guard<std::mutex> guard(childrenLock_);
  // Duplicates are not checked. A child must not be added twice to an owning predicate, whose
  // destructor deletes each entry.
  children_.push_back(child);
}

void QornZunHttpPredicate::RemoveChild(QornZunHttpPredicate* child) {
  std::lock_guard<std::mutex> guard(childrenLock_);
  // Takes out all entries equal to the pointer but does not delete the child; from here on the
  // caller is responsible for it.
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

// The lock covers the lookup alone, so the caller must make sure the returned child stays alive.
// An index out of range gives null, which also ends a loop whose count has become too high.
QornZunHttpPredicate* QornZunHttpPredicate::GetChild(i32 index) const {
  std::lock_guard<std::mutex> guard(childrenLock_);
  return index >= 0 && static_cast<size_t>(index) < children_.size() ? children_[static_cast<size_t>(index)]
                                                                       : nullptr;
}

i32 QornZunHttpPredicate::ChildCount() const {
  std::lock_guard<std::mutex> guard(childrenLock_);
  return static_cast<i32>(children_.size());
}

// Writes the predicate as a "Zun,Filter" step. Input 1, output 2 and field 12 produce "I,1,0,12"
// and "O,2"; a fieldNumber of 0 stands for the predicate's own field.
i32 QornZunHttpPredicate::WriteStep(records::QornLibClient* request, i32 inputNumber, i32 outputNumber,
                                    i32 fieldNumber) {
  if (fieldNumber == 0) fieldNumber = FieldNumber();
  char output[32];
  char input[48];
  std::snprintf(output, sizeof output, "O,%" PRId32, outputNumber);
  std::snprintf(input, sizeof input, "I,%" PRId32 ",0,%" PRId32, inputNumber, fieldNumber);
  // The value goes whole: the field is length-prefixed, and a cut would change the filter.
  const std::string condition = "C," + value_;
  request->StartRecord("STEP");
  request->AddString(20, reinterpret_cast<const u8*>("Zun,Filter"), 10);
  request->AddString(101, reinterpret_cast<const u8*>(output), static_cast<i32>(std::strlen(output)));
  request->AddString(100, reinterpret_cast<const u8*>(input), static_cast<i32>(std::strlen(input)));
  // Equality with a value that needs quotes is sent as equality ignoring case; the other codes go
  // out unchanged.
  request->AddLong(2, static_cast<u32>(code_ == kEqual && NeedsQuotes(value_) ? kEqualIgnoreCase : code_));
  request->AddString(102, reinterpret_cast<const u8*>(condition.data()), static_cast<i32>(condition.size()));
  return 1;
}

void QornZunHttpPredicate::WritePred(records::QornLibClient* request) {
  // Starts a PRED record only when nothing has been written yet; otherwise the fields are added to
  // the record already begun.
  if (!request->GetTxWritePos() || request->GetTxWritePos() == request->GetTxBuffer()) request->StartRecord("PRED");
  if (!name_.empty()) request->AddString(100, reinterpret_cast<const u8*>(name_.data()), static_cast<i32>(name_.size()));
  request->AddLong(101, static_cast<u32>(code_));
  // Typed() sets this flag too, so field 110 may be written from typed_ after an equality test
  // even if SetTypedValue was not called.
  if (hasTyped_) {
    request->AddValue(110, &typed_);
  } else {
    request->AddString(110, reinterpret_cast<const u8*>(value_.data()), static_cast<i32>(value_.size()));
  }
}

i32 QornZunHttpPredicate::ValueAsLong() const { return internal::LeadingLong(value_); }

i32 QornZunHttpPredicate::MatchValue(const FieldValue* value, i32 present) {
  if (!present || !value) {
    // A missing field fails the comparisons listed here, not-equal included. Codes outside both
    // cases, among them like and starting, let it pass.
    switch (code_) {
      case kEqual: case kLess: case kLessEqual: case kGreater: case kGreaterEqual: case kNotEqual:
      case kEqualIgnoreCase: case kStartingIgnoreCase: case kIn:
        return 0;
      // Passes unless the list contains the absent value itself, for which a default FieldValue
      // stands in when no value was given.
      case kNotIn: {
        FieldValue absent;
        if (value) absent = *value;
        return foundation::RString(value_.c_str()).ListContains(absent) ? 0 : 1;
      }
      default:
        return 1;
    }
  }
  switch (code_) {
    case kEqual:
      return value->Equals(Typed());
    case kNotEqual:
      return value->Equals(Typed()) ? 0 : 1;
    case kLess: case kLessEqual: case kGreater: case kGreaterEqual: {
      f64 left = 0;
      f64 right = 0;
      if (value->IsDate()) {
        FieldValue& typed = Typed();
        // Converts the stored typed value in place, so later date tests find it converted and
        // WritePred writes it in that form.
        if (!typed.IsDate()) typed.ConvertToSystemTime();
        left = value->GetDouble();
        right = typed.GetDouble();
      } else {
        const f64 asDouble = value->GetDouble();
        const f64 wanted = foundation::ParseDoubleC(value_.c_str());
        // One fraction on either side makes the comparison run on doubles: 2.5 against "2" is
        // greater, where whole numbers would call them equal. With no fraction on either side both
        // are read as integers.
        if (HasFraction(asDouble) || HasFraction(wanted)) {
          left = asDouble;
          right = wanted;
        } else {
          left = value->GetLong();
          right = ValueAsLong();
        }
      }
      switch (code_) {
        case kLess: return left < right;
        case kLessEqual: return left <= right;
        case kGreater: return left > right;
        default: return left >= right;
      }
    }
    case kEqualIgnoreCase: {
      const std::string text = internal::FullText(*value);
      // Empty text does not match here, not even against an empty value.
      return !text.empty() && !value_.empty() && EqualsNoCase(text, value_);
    }
    case kStartingIgnoreCase: {
      const std::string text = internal::FullText(*value);
      // An empty value fails, unlike in the case-sensitive starting test and the two like tests,
      // where an empty value matches any present text.
      return !value_.empty() && text.size() >= value_.size() &&
             EqualsNoCase(std::string_view(text).substr(0, value_.size()), value_);
    }
    case kLike:
      return internal::FullText(*value).find(value_) != std::string::npos;
    case kLikeIgnoreCase:
      return LowerAscii(internal::FullText(*value)).find(LowerAscii(value_)) != std::string::npos;
    case kStarting:
      return StartsWith(internal::FullText(*value), value_);
    case kIn:
      return foundation::RString(value_.c_str()).ListContains(*value) ? 1 : 0;
    case kNotIn:
      return foundation::RString(value_.c_str()).ListContains(*value) ? 0 : 1;
    // Codes without a test of their own let a present value pass; MatchText, MatchLong and
    // MatchDouble answer 0 for codes they do not handle.
    default:
      return 1;
  }
}

// Knows two codes: exact, case-sensitive equality and contains ignoring case. Null text is treated
// as empty.
i32 QornZunHttpPredicate::MatchText(const char* text) const {
  if (!text) text = "";
  if (code_ == kEqual) return value_ == text;
  if (code_ == kLikeIgnoreCase) return LowerAscii(text).find(LowerAscii(value_)) != std::string::npos;
  return 0;
}

i32 QornZunHttpPredicate::MatchLong(i32 v) const {
  const i32 w = ValueAsLong();
  switch (code_) {
    case kEqual: return v == w;
    case kLess: return v < w;
    case kLessEqual: return v <= w;
    case kGreater: return v > w;
    case kGreaterEqual: return v >= w;
    case kNotEqual: return v != w;
    default: return 0;
  }
}

i32 QornZunHttpPredicate::MatchDouble(f64 v) const {
  // An empty value compares as 0, so equality with it holds for 0.0.
  const f64 w = value_.empty() ? 0.0 : foundation::ParseDoubleC(value_.c_str());
  switch (code_) {
    case kEqual: return v == w;
    case kLess: return v < w;
    case kLessEqual: return v <= w;
    case kGreater: return v > w;
    case kGreaterEqual: return v >= w;
    case kNotEqual: return v != w;
    default: return 0;
  }
}

// Compares calendar days and ignores both the time of day and the operator code. A null date or a
// value that cannot be read as a date gives the caller's otherwise.
i32 QornZunHttpPredicate::MatchDate(const foundation::SystemTime* date, i32 otherwise) const {
  foundation::RDateTime read;
  if (!date || !read.Parse(foundation::RString(value_.c_str()))) return otherwise;
  const foundation::SystemTime& day = read.Get();
  return date->year == day.year && date->month == day.month && date->day == day.day;
}

i32 QornZunHttpPredicate::IsListTest() const {
  if (code_ == kNotIn) return 1;
  // The comma is looked for from the second character on: "1,2" is a list, while "7" and ",5" are
  // not. A notin test counts as a list whatever its value.
  return code_ == kIn && value_.size() > 1 && value_.find(',', 1) != std::string::npos;
}

// Looks at the characters and not at the range, so digits too many for an i32 still pass. "-12" is
// accepted; "+5", "1.5" and empty text are not.
i32 QornZunHttpPredicate::IsIntegerValue() const {
  if (value_.empty() || !(value_[0] == '-' || (value_[0] >= '0' && value_[0] <= '9'))) return 0;
  for (size_t i = 1; i < value_.size(); ++i) {
    if (value_[i] < '0' || value_[i] > '9') return 0;
  }
  return 1;
}

}  // namespace lw::data
