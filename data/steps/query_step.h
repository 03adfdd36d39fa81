// QornLibQueryStep: one condition of a query (left operand, operator, right operand), optionally tied
// to a table by its global id, with two limits. It travels as a "STEP" record, is resolved alone by a
// "QFRG" request through the process-wide fragment cache, and can be range-checked against the table
// definition its recordset's host keeps.
//
// Plain "STEP" sub-record (Write):
//   1  'B'  'F' (kind 1) or 'V' (kind 4)                         kind 1 or 4
//   2  'B'  operator's low byte; '<' as 60, unset as 255          always
//   3  text left operand; with '<': 'E', the operand as a number  left set
//   4  text right operand; likewise                               right set
//   10 'E'  first limit; 11 'E' second limit                      not 0
// With '<' the name travels as the number it reads as (0 for a name): peers expect it so.
//
// Prepared "STEP" record (PrepareRequest, then each setter appends its field): 1 'B' SetKind, 2 'E'
// SetOperator, 3 '8' SetWords8, 10/11 'E' SetLimits, 14 'E' and 70 'j' SetNumberAndDouble, 15 'M'
// SetWords3 (with the writers' duplicate check).
//
// "QFRG" (no host, no address): 2 '8' global id (word 2 not 0), 3 'B' 7 (kind 3), 4 'B' operator's low
// byte, 7 text left operand (when set). A "QDNE" answer makes the fragment result 1, any other -2.
//
// Thread safety: a step is used by one thread; the fragment cache is shared and locked.
#pragma once

#include <memory>
#include <string>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::transport {
class QornLibHost;
}

namespace lw::data {

// What the range check asks of the step's owning recordset.
class StepRecordset {
 public:
  virtual const char* GetTableName() const = 0;
  virtual transport::QornLibHost* GetHost() const = 0;

 protected:
  ~StepRecordset() = default;
};

class QornLibQueryStep {
 public:
  static constexpr i32 kKindField = 1;
  static constexpr i32 kKindFragment = 3;
  static constexpr i32 kKindValue = 4;
  enum Operator : i32 { kUnset = -1, kEqual = 0, kLess = 1, kLessEqual = 2, kGreater = 3, kGreaterEqual = 4, kNotEqual = 5 };
  static constexpr i32 kNoAnswer = -1;
  static constexpr i32 kDone = 1;         // the server answered "QDNE"
  static constexpr i32 kOtherAnswer = -2;

  QornLibQueryStep() = default;
  explicit QornLibQueryStep(const StepRecordset* recordset) : recordset_(recordset) {}
  virtual ~QornLibQueryStep();
  QornLibQueryStep(const QornLibQueryStep&) = delete;
  QornLibQueryStep& operator=(const QornLibQueryStep&) = delete;

  // length 0: the whole text; null or empty clears the operand.
  void SetLeft(const char* text, i32 length = 0);
  void SetRight(const char* text, i32 length = 0);
  const std::string& GetLeft() const { return left_; }
  const std::string& GetRight() const { return right_; }
  // The recordset the step belongs to (names the table of a step without a global id); may be null.
  const StepRecordset* GetRecordset() const { return recordset_; }
  // '=' sets operator 0; other characters do nothing.
  void SetOperatorChar(char c);

  // Store the member and, in the prepared form, append its field.
  void SetKind(i32 kind);
  void SetOperator(i32 op);
  void SetLimits(i32 first, i32 second);
  // Starts the prepared form: an own request with a "STEP" record (once).
  void PrepareRequest();
  // Prepared form only (nothing without an own request).
  void SetWords8(const i32 words[8]);
  void SetWords3(const i32 words[3]);
  void SetNumberAndDouble(i32 number, f64 value);

  // Plain form: appends the "STEP" sub-record and closes it. Prepared form: embeds the own record.
  void Write(records::QornLibClient* request) const;
  // Fields 1-4 of [fields, fields + length) (no header): kind and operator as the signed first byte
  // (so 'F', 'V' and 60 stay as they are), operands as the bytes up to a NUL. Limits are not read.
  void Read(const u8* fields, i32 length);

  // "Name,=,value": letters-only name, a value that does not begin with a quote. 1, or 0 (what was set
  // before the failing point stays).
  i32 ParseText(const char* text);
  // "gid(<global id>)" then an operator among <>, <=, <, =, ><, >=, >.
  void ParseGidReference(const char* text);
  // Each leading digit makes the step number number * 10 + digit (unless the text begins with ';', '!'
  // or '#').
  void AppendNumber(const char* text);
  // The right operand as a signed decimal number (leading blanks allowed); 0 without one.
  i32 RightAsNumber() const;

  // 1 when the step is "column = value", its recordset's host keeps the table's definition, the column
  // is an integer column with both limits, and the value lies outside them; else 0.
  i32 IsOutOfRange() const;
  // 1 when the answer came from the cache or the server (the fragment result says which), 0 when the
  // request could not be sent (nothing is cached then).
  i32 ResolveFragment();

  i32 GetKind() const { return kind_; }
  i32 GetOperator() const { return operator_; }
  i32 GetFragmentResult() const { return fragmentResult_; }
  i32 GetStepNumber() const { return stepNumber_; }
  const i32* GetGlobalId() const { return globalId_; }
  void SetGlobalId(const i32 id[8]);
  i32 GetFirstLimit() const { return firstLimit_; }
  i32 GetSecondLimit() const { return secondLimit_; }
  records::QornLibClient* GetOwnRequest() const { return own_.get(); }

  // The "QFRG" request of this step, as ResolveFragment sends it.
  void BuildFragmentRequest(records::QornLibClient* request) const;

 private:
  i32 kind_ = 0;
  i32 fragmentResult_ = kNoAnswer;
  i32 stepNumber_ = 0;
  i32 globalId_[8] = {};
  const StepRecordset* recordset_ = nullptr;
  i32 firstLimit_ = 0;
  i32 secondLimit_ = 0;
  i32 operator_ = kUnset;
  std::string left_;
  std::string right_;
  std::unique_ptr<records::QornLibClient> own_;
};

// A global-id reference at the cursor: "gid(" (any case) and a global id up to ')'. On success the
// cursor moves past the ')' (or to the NUL) and one comma behind it, and the words are set: 1. Else 0;
// when "gid(" was there but the id did not read, the cursor stays just behind "gid(".
i32 ParseGidCursor(const char** cursor, i32 id[8]);

// A decimal number with optional leading blanks and sign, read up to the first other character; wraps
// at 32 bits.
i32 LeadingNumber(const char* text);

}  // namespace lw::data
