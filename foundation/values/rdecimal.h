// Fixed-point decimals kept as text-like parts (sign, integer part, zeros after the point, the remaining
// fraction digits), so that amounts read from text keep their digits exactly. Plain values: a value
// belongs to one thread at a time.
//
// A value is 0 when integer and fraction are 0; `zeros` counts the '0' digits directly after the point and
// `fraction` holds the digits after them, trailing zeros included (1.50 has fraction 50, 1.5 fraction 5).
// Arithmetic and comparisons of RDecimal64 go through double precision (results keep six fraction digits):
// they are not exact money arithmetic and have no place in hot loops.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::foundation {

class FieldValue;
class RString;

struct RDecimal {
  u32 valid = 0;  // 1 after a successful parse or set; 0 is the null value
  u32 negative = 0;
  u32 zeros = 0;
  u32 integer = 0;
  u32 fraction = 0;

  RDecimal() = default;
  // From a wire field: 'A' null, 'E' a 32-bit integer, 's' text (at most 31 bytes), 'I' money in
  // 1/10000 units (i64); any other letter, or a field too short for its letter, gives the null value.
  RDecimal(const u8* data, i32 length, char letter) { SetFromWire(data, length, letter); }
  void SetFromWire(const u8* data, i32 length, char letter);
  void Init() { *this = RDecimal(); }

  // An optional '-', integer digits, then any one character as the decimal point, '0's counted into
  // `zeros`, then fraction digits; when only '0's follow the point `zeros` is 0 again (12.00 reads as 12).
  // Returns 1 (and sets valid) when the whole text was read; 0 when characters remain, and 0 with the
  // value cleared when the integer part does not fit 32 bits. Fraction digits beyond nine are ignored.
  i32 Parse(const char* text);
  // The text form into `out` of `size` bytes (NUL included); parts that do not fit are left off.
  void ToText(char* out, u32 size) const;
  std::string ToString() const;

  // Through "%f" text (six fraction digits); a non-finite or too large value gives the null value.
  void SetDouble(f64 value);
  f64 ToDouble() const;
  // The double value times 1,000,000, truncated (saturated at the i64 range).
  i64 ToMicros() const;
  // 0 when the fraction is not 0; otherwise 1 and, when `out` is given, the signed integer part.
  i32 ToLong(i32* out) const;
  i32 SignedInteger() const;
  // The signed integer digits followed by exactly `places` fraction digits (missing ones are 0), read as
  // one number: 12.5 with 2 places gives 1250. Saturates at the i32 range.
  i32 ToScaledInt(i32 places) const;

  i32 IsZero() const { return integer == 0 && fraction == 0; }
  i32 IsNegative() const { return negative != 0; }
  i32 IsPositive() const { return !negative && (integer != 0 || fraction != 0); }

  // Rounds half away from zero to `places` fraction digits and writes exactly that many (none and no
  // point for 0 places): 1.005 -> "1.01", -12.999 -> "-13.00", 12 -> "12.00".
  void RoundText(std::string* out, u32 places) const;
  void RoundText(RString* out, u32 places) const;

  // An amount such as "$ -1,234.50": an optional '$' and blanks, an optional '-', digit groups joined by
  // ',' and an optional '.' with fraction digits. Returns 1 when the whole text is such an amount.
  i32 ParseAmount(const char* text);
  i32 ParseAmount(const RString& text);
};

struct RDecimal64 {
  u32 negative = 0;
  u32 zeros = 0;
  u64 integer = 0;
  u64 fraction = 0;

  RDecimal64() = default;
  explicit RDecimal64(const char* text) { Parse(text); }
  explicit RDecimal64(i64 value);
  explicit RDecimal64(f64 value) { SetDouble(value); }
  void Init() { *this = RDecimal64(); }

  // As RDecimal::Parse on 64-bit parts, except that `zeros` is kept when only '0's follow the point
  // (12.00 keeps its two zeros). An integer part beyond 64 bits gives 0 and a cleared value; fraction
  // digits beyond nineteen are ignored.
  i32 Parse(const char* text);
  void ToText(char* out, u32 size) const;
  std::string ToString() const;
  // The sign and integer part only, and the zeros and fraction digits only (no point).
  void IntegerText(char* out, u32 size) const;
  void FractionText(char* out, i32 size) const;

  void SetDouble(f64 value);
  f64 ToDouble() const;
  // The value's text form (at most 39 characters) parsed; null values give 0.
  i32 SetFromValue(const FieldValue* value);
  RString ToRString() const;

  i32 IsZero() const { return integer == 0 && fraction == 0; }
  i32 IsNegative() const { return negative != 0 && !IsZero(); }
  i32 IsPositive() const { return !IsZero() && !negative; }

  RDecimal64 Add(const RDecimal64& other) const;
  RDecimal64 Subtract(const RDecimal64& other) const;
  RDecimal64 AddTo(const RDecimal64& other);
  RDecimal64 SubtractFrom(const RDecimal64& other);
  void Multiply(const RDecimal64& other, RDecimal64* result) const;
  void MultiplyInt(i32 n, RDecimal64* result) const;
  void MultiplyDouble(f64 n, RDecimal64* result) const;
  RDecimal64 ScaleInt(i32 n);
  RDecimal64 ScaleDouble(f64 n);
  // Division by 0 gives 0.
  RDecimal64 DivideInt(i32 n) const;
  RDecimal64 DivideByInt(i32 n);

  i32 Equal(const RDecimal64& other) const { return ToDouble() == other.ToDouble(); }
  i32 NotEqual(const RDecimal64& other) const { return ToDouble() != other.ToDouble(); }
  i32 Less(const RDecimal64& other) const { return ToDouble() < other.ToDouble(); }
  i32 Greater(const RDecimal64& other) const { return ToDouble() > other.ToDouble(); }
  i32 LessOrEqual(const RDecimal64& other) const { return ToDouble() <= other.ToDouble(); }
  i32 GreaterOrEqual(const RDecimal64& other) const { return ToDouble() >= other.ToDouble(); }
  i32 GreaterThanDouble(f64 d) const { return ToDouble() > d; }
  i32 AtLeastDouble(f64 d) const { return ToDouble() >= d; }
  // 1 when equal; with tolerance 0, 0 otherwise; else 1 when other lies within this +- tolerance.
  i32 Within(const RDecimal64& other, f64 tolerance) const;
  // 1 when the signs agree, the integer parts differ by at most 1 and the values differ by at most one
  // unit of the last fraction digit both of them have.
  i32 NearlyEquals(const RDecimal64& other) const;

  // As RDecimal::RoundText. More than 39 places: the double value to two places.
  void RoundText(std::string* out, u32 places) const;
  void RoundText(RString* out, u32 places) const;
  // Drops the fraction when it is 0 or starts beyond `places`; else the value becomes its rounded text.
  void RoundTo(i32 places);
  i32 ParseAmount(const char* text);
};

}  // namespace lw::foundation
