// QornZunHttpPredicate: one condition of a query string ("qty>=5", "name like abc", "code in 1,2,3"): a
// field name, an operator and a value. The same class is a predicate set: it holds sub-predicates, and the
// journal queries take a set whose sub-predicates are the query.
//
// A predicate parses one condition, names the field it tests, writes itself as a "STEP" filter record or
// a "PRED" record, tests record values, and writes where fragments and free-text terms of the data
// server's SQL dialect (predicate_where.cc). Those fragments are built so that no value, column name or
// operator text can turn into other SQL:
//   - text literals are quote, the value with every quote doubled, quote; backslash stays ordinary;
//   - a value is written bare only for a column that may be numeric (not by the text and date writers)
//     and only when it is the canonical form of a number (IsBareNumber), else as a text literal, so that
//     "05", "5." or a 20-digit number are compared as the texts they are;
//   - column names must be identifiers (IsSafeColumnName);
//   - a value holding a NUL byte, or a refused name or date text, gives an empty fragment and a flow
//     point;
//   - code 64 (the value is the fragment) never comes from parsed text: only program code sets it with
//     SetOperatorCode, and owns the text it puts in the value;
//   - nothing is ever cut, so a literal can never be left open.
//
// Thread safety: AddChild, RemoveChild and the destructor's deletion of owned children are locked; all else
// runs on the caller's thread, one thread per predicate.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime_types.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::data {

// Flow points of the where writers' refusals (code 0, kind "no code").
constexpr u32 kFlowWhereNameRefused = 614400001;   // column or table name is not an identifier
constexpr u32 kFlowWhereValueRefused = 614400002;  // value holds a NUL byte
constexpr u32 kFlowWhereDateRefused = 614400003;   // date text outside the date function's grammar
constexpr u32 kFlowPredicateRawRefused = 614100001;  // parsed text asked for the raw-fragment code

class QornZunHttpPredicate {
 public:
  enum Code : i32 {
    kEqual = 0,
    kLess = 1,
    kLessEqual = 2,
    kGreater = 3,
    kGreaterEqual = 4,
    kNotEqual = 5,
    kLike = 7,
    kLikeIgnoreCase = 8,
    kEqualIgnoreCase = 9,
    kNullTest = 10,
    kStartingIgnoreCase = 11,
    kIn = 12,
    kNotIn = 13,
    kEqualOrNull = 14,
    kStarting = 16,
    kTyping = 20,
    kSpeaking = 21,
    kInComma = 22,
    kEmbed = 23,
    kNullOrEmpty = 42,
    kRawFragment = 64,
    kOnDay = 100,
  };

  QornZunHttpPredicate() = default;
  // Copies name, operator text, value and both codes (not the typed value, children or number cache).
  explicit QornZunHttpPredicate(const QornZunHttpPredicate* other);
  virtual ~QornZunHttpPredicate();
  QornZunHttpPredicate(const QornZunHttpPredicate&) = delete;
  QornZunHttpPredicate& operator=(const QornZunHttpPredicate&) = delete;

  // ---- Parsing ----
  // One condition: 1 when a name and an operator were found and the operator is one text may choose,
  // else 0 (what was read stays). Asking for code 64 in any form ("64", "embed (64)", "typing.64")
  // gives 0 with code 0 and a flow point. length < 1: the text's whole length (up to its NUL).
  i32 Parse(const char* text, i32 length);
  // Parse, then rename the field from the "DMEF" sub-records of definitions (field 162, else 163, else
  // 11, compared ignoring case) to "f<field 10>".
  i32 ParseWithDefinitions(const char* text, i32 length, records::QornLibClient* definitions);
  // The code of an operator text; -1 for a text outside the table. A decimal number gives that number,
  // except 64, which text never selects.
  static i32 OperatorCode(std::string_view text);
  void ClassifyOperator();
  // Program code only: any code, 64 included (the caller then owns the value as SQL).
  void SetOperatorCode(i32 code) { code_ = code; }
  i32 GetOperatorCode() const { return code_; }
  i32 GetInnerCode() const { return inner_; }
  // The code the where writers use: typing/speaking take the inner code, or 8 without one.
  i32 EffectiveCode() const;

  const std::string& GetName() const { return name_; }
  const std::string& GetOperatorText() const { return operatorText_; }
  const std::string& GetValue() const { return value_; }
  void SetName(std::string_view name) { name_ = name; numberCache_ = 0; }
  void SetOperatorText(std::string_view text) { operatorText_ = text; }
  void SetValue(std::string_view value) { value_ = value; }
  // The typed value WritePred writes and MatchValue tests against.
  void SetTypedValue(const foundation::FieldValue& value);

  // The field number the name gives: the name as a number, or "f"/"F" and a number; 0 for none.
  i32 FieldNumber();

  // ---- Sub-predicates ----
  void SetOwnsChildren() { ownsChildren_ = true; }
  void AddChild(QornZunHttpPredicate* child);
  void RemoveChild(QornZunHttpPredicate* child);
  QornZunHttpPredicate* GetChild(i32 index) const;
  i32 ChildCount() const;

  // ---- Request records ----
  // Appends a "STEP" filter record; fieldNumber 0 takes FieldNumber(). Returns 1.
  i32 WriteStep(records::QornLibClient* request, i32 inputNumber, i32 outputNumber, i32 fieldNumber);
  // A "PRED" record, or the fields into the open record.
  void WritePred(records::QornLibClient* request);

  // ---- Tests of values ----
  i32 MatchValue(const foundation::FieldValue* value, i32 present);
  i32 MatchText(const char* text) const;
  i32 MatchLong(i32 v) const;
  i32 MatchDouble(f64 v) const;
  i32 MatchDate(const foundation::SystemTime* date, i32 otherwise) const;
  i32 IsEquality() const { return code_ == kEqual || code_ == kEqualIgnoreCase; }
  i32 IsListTest() const;
  i32 IsIntegerValue() const;
  // The value read as a decimal integer (optional sign and leading digits, clamped to 32 bits; 0 without).
  i32 ValueAsLong() const;

  // ---- Where fragments (empty when the writer has nothing for the code, or refuses) ----
  std::string WhereFragment(const char* column) const;
  std::string WhereBoolean(const char* column) const;
  std::string WhereInteger(const char* column) const;
  std::string WhereNumber(const char* column) const;
  std::string WhereText(const char* column) const;
  std::string WhereDate(const char* column) const;
  // ---- Free-text terms (" or ..."; empty when the value does not fit the term) ----
  std::string SearchInteger(const char* column) const;
  std::string SearchMonth(const char* column) const;  // the current UTC date
  std::string SearchMonth(const char* column, time_t now) const;
  std::string SearchText(const char* column) const;
  std::string SearchAmount(const char* column) const;

  std::string QuotedValue() const { return DoubleQuotes(value_); }
  static std::string DoubleQuotes(std::string_view text);
  // 0 when the text may stand bare in SQL (IsBareNumber), else 1 (the empty text too).
  static i32 NeedsQuotes(std::string_view text);
  // The canonical form of a number that SQL reads back as the same text: an integer of at most 18
  // digits without leading zeros ("0", "-7", never "-0" or "007"), or such an integer part, '.', and
  // a fraction without trailing zeros, at most 15 digits in all ("0.5", "-12.25", never ".5", "5.",
  // "5.0").
  static bool IsBareNumber(std::string_view text);
  // [A-Za-z_][A-Za-z0-9_$]* with at most one "schema." qualifier, at most 128 characters.
  static bool IsSafeColumnName(std::string_view name);
  // Letters, digits, blanks and - / : . + [ ], without "--".
  static bool IsSafeDateText(std::string_view text);

 private:
  // The value (or each item of a list value) as a literal: bare when numeric allows it and the text is
  // a canonical number, else quoted.
  std::string ValueLiteral(bool numeric) const;
  std::string ItemLiterals(bool numeric) const;
  // The common refusals of every writer: the name, and a value holding a NUL.
  bool Refused(const char* column) const;
  // numeric: the column may be numeric (generic, number, integer and yes/no writers); the text and
  // date writers pass false.
  std::string GenericFor(const char* column, i32 code, bool numeric) const;
  foundation::FieldValue& Typed();

  std::string name_;
  std::string operatorText_;
  std::string value_;
  bool hasTyped_ = false;
  foundation::FieldValue typed_;
  bool ownsChildren_ = false;
  mutable std::mutex childrenLock_;
  std::vector<QornZunHttpPredicate*> children_;
  i32 numberCache_ = 0;
  i32 code_ = 0;
  i32 inner_ = -1;
  bool rawRefused_ = false;
};

}  // namespace lw::data
