#include "foundation/values/rdecimal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/encoding/little_endian.h"

namespace lw::foundation {

namespace {

// Parse result of the shared reader: the text ended exactly, characters remain, or the integer part
// does not fit its width (the caller then clears the value rather than keep a wrapped number).
enum class ParseEnd { kComplete, kTrailing, kOverflow };

// What the parser hands to either decimal type. The zeros are held apart because a fraction stored
// as a number loses them: 3.07 is integer 3, zeros 1, fraction 7.
template <typename U>
struct Parts {
  u32 negative = 0;
  u32 zeros = 0;
  U integer = 0;
  U fraction = 0;
};

// Null and empty text both count as complete and give 0. After kOverflow the parts are only half
// read, so callers must not use them.
template <typename U>
ParseEnd ParseParts(const char* text, Parts<U>* p) {
  *p = Parts<U>();
  if (text == nullptr) return ParseEnd::kComplete;
  const char* s = text;
  if (*s == '-') {
    p->negative = 1;
    ++s;
  }
  for (; *s >= '0' && *s <= '9'; ++s) {
    U digit = static_cast<U>(*s - '0');
    // Tested before multiplying, so nothing wraps. In 32 bits, 429496729 followed by 5 passes and
    // gives 4294967295; followed by 6 it is refused.
    if (p->integer > (std::numeric_limits<U>::max() - digit) / 10) return ParseEnd::kOverflow;
    p->integer = p->integer * 10 + digit;
  }
  if (*s == '\0') return ParseEnd::kComplete;
  ++s;  // whatever character stands here is the decimal point
  for (; *s == '0'; ++s) ++p->zeros;
  // Nine digits always fit 32 bits and nineteen 64 bits; digits beyond that are below the precision
  // the value can hold and are ignored rather than wrapped.
  const int max_digits = std::numeric_limits<U>::digits10;
  int digits = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    // Surplus digits are still stepped over, so that the end test below sees what follows them and
    // does not report them as trailing text.
    if (digits++ < max_digits) p->fraction = p->fraction * 10 + static_cast<U>(*s - '0');
  }
  return *s == '\0' ? ParseEnd::kComplete : ParseEnd::kTrailing;
}

// The text form: the room rules keep whatever prefix fits and always terminate.
template <typename U>
void PartsToText(u32 negative, u32 zeros, U integer, U fraction, char* out, u32 size) {
  if (out == nullptr || size == 0) return;
  char* w = out;
  u32 room = size;  // bytes left, the NUL included
  *w = '\0';
  if (negative) {
    if (room < 2) return;
    *w++ = '-';
    --room;
  }
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, integer);
  u32 n = static_cast<u32>(r.ptr - digits);
  // The integer part is written whole or not at all, since a prefix of it would state another
  // amount.
  if (n >= room) {
    *w = '\0';
    return;
  }
  std::memcpy(w, digits, n);
  w += n;
  room -= n;
  if ((zeros > 0 || fraction >= 1) && room >= 2) {
    *w++ = '.';
    --room;
    u32 z = zeros;
    // Three bytes of room cover a pair of zeros and the NUL. With -3.07 and a size of 5, only 2
    // bytes remain after the point, so the zero is not written and the text falls back to "-3".
    while (z > 0 && room >= 3) {
      u32 piece = z >= 2 ? 2 : 1;
      std::memset(w, '0', piece);
      w += piece;
      room -= piece;
      z -= piece;
    }
    if (z > 0) {
      // Fraction digits written after a cut run of zeros would state a different number (-3.7 for
      // -3.07): cut the fraction with them.
      w -= zeros - z + 1;
    } else if (fraction > 0) {
      r = std::to_chars(digits, digits + sizeof digits, fraction);
      n = static_cast<u32>(r.ptr - digits);
      // The fraction too is all or nothing: 3.25 with a size of 4 becomes "3.".
      if (n < room) {
        std::memcpy(w, digits, n);
        w += n;
      }
    }
  }
  *w = '\0';
}

// Zero gives "0", not an empty string, which is why callers test a fraction for 0 before appending
// its digits. The longest u64 has 20 digits, so the buffer suffices.
template <typename U>
std::string DigitsOf(U v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  return std::string(digits, r.ptr);
}

// Adds one to a string of decimal digits; returns true when the carry runs out of the top digit.
bool IncrementDigits(std::string* digits) {
  // "129" becomes "130" and returns false; "99" becomes "00" and returns true. An empty string
  // returns true at once, which RoundParts needs for 0 places.
  for (size_t i = digits->size(); i-- > 0;) {
    if ((*digits)[i] != '9') {
      ++(*digits)[i];
      return false;
    }
    (*digits)[i] = '0';
  }
  return true;
}

// Rounding on the digit strings, so that any number of places works without 64-bit overflow. The carry
// always adds to the magnitude, so negative amounts round away from zero just as positive ones.
template <typename U>
void RoundParts(u32 negative, u32 zeros, U integer, U fraction, f64 as_double, u32 places, std::string* out) {
  out->clear();
  if (places > 39) {
    char buf[400];
    f64 v = as_double + (as_double < 0 ? -0.005 : 0.005);
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    if (r.ec == std::errc()) out->assign(buf, r.ptr);
    return;
  }
  std::string int_digits = DigitsOf(integer);
  // One digit past the kept places decides the rounding, so more zeros than that are never built,
  // however large the count is.
  std::string frac_digits(std::min<u32>(zeros, places + 1), '0');
  if (fraction > 0 && frac_digits.size() <= places) frac_digits += DigitsOf(fraction);
  std::string kept = frac_digits.substr(0, std::min<size_t>(places, frac_digits.size()));
  kept.resize(places, '0');
  if (frac_digits.size() > places && frac_digits[places] >= '5') {
    // The carry passes from fraction to integer. 9.99 to one place turns "9" into "0" in both
    // strings, then gains a leading 1: "10.0". 12.5 to 0 places has nothing kept, so the carry
    // goes straight to 12 and gives "13".
    if (IncrementDigits(&kept) && IncrementDigits(&int_digits)) int_digits.insert(0, "1");
  }
  bool all_zero = int_digits.find_first_not_of('0') == std::string::npos &&
                  kept.find_first_not_of('0') == std::string::npos;
  // A result of zero loses its sign: -0.004 to two places is "0.00".
  if (negative && !all_zero) out->push_back('-');
  *out += int_digits;
  if (places > 0) {
    out->push_back('.');
    *out += kept;
  }
}

// An amount with '$', blanks, '-', ',' groups and a '.' fraction, reduced to plain "-123.45" text.
bool AmountToPlain(const char* text, std::string* plain) {
  // On failure the output may hold a partial amount, so callers clear their value and don't parse
  // it. The '$' must come before the '-', and blanks after the sign or at the end are refused.
  plain->clear();
  if (text == nullptr) return false;
  const char* s = text;
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '$') {
    ++s;
    while (*s == ' ' || *s == '\t') ++s;
  }
  if (*s == '-') {
    plain->push_back('-');
    ++s;
  }
  bool any_digit = false;
  for (;;) {
    const char* run = s;
    while (*s >= '0' && *s <= '9') ++s;
    // Refuses ",5", "1,,2" and "1,", as well as ".5", which has no integer digit. Group lengths
    // are not checked, so "1,2" reads as 12.
    if (s == run) return false;  // a group separator must sit between digits
    plain->append(run, s);
    any_digit = true;
    if (*s != ',') break;
    ++s;
  }
  if (*s == '.') {
    ++s;
    const char* run = s;
    while (*s >= '0' && *s <= '9') ++s;
    // A point without digits after it is dropped: "5." becomes "5".
    if (s != run) {
      plain->push_back('.');
      plain->append(run, s);
    }
  }
  return any_digit && *s == '\0';
}

f64 TextToDouble(const char* text) {
  f64 v = 0;
  const char* end = text + std::strlen(text);
  if (std::from_chars(text, end, v).ec != std::errc()) return 0;
  return v;
}

// "%f" text of a double (six fraction digits), refused when it is not finite or longer than 33 bytes.
bool DoubleToText(f64 value, char* buf, size_t size) {
  if (!std::isfinite(value)) return false;
  // One byte is held back for the NUL written after the length check.
  auto r = std::to_chars(buf, buf + size - 1, value, std::chars_format::fixed, 6);
  if (r.ec != std::errc() || r.ptr - buf > 33) return false;
  *r.ptr = '\0';
  return true;
}

i32 SaturateI32(i64 v) {
  if (v > std::numeric_limits<i32>::max()) return std::numeric_limits<i32>::max();
  if (v < std::numeric_limits<i32>::min()) return std::numeric_limits<i32>::min();
  return static_cast<i32>(v);
}

}  // namespace

// ---- RDecimal ----

i32 RDecimal::Parse(const char* text) {
  Parts<u32> p;
  ParseEnd end = ParseParts(text, &p);
  Init();
  if (end == ParseEnd::kOverflow) return 0;
  negative = p.negative;
  integer = p.integer;
  fraction = p.fraction;
  zeros = p.fraction == 0 ? 0 : p.zeros;  // 12.00 reads as 12
  // Trailing characters leave the parts in place but the value invalid: "12.5kg" keeps 12.5 and
  // returns 0.
  if (end != ParseEnd::kComplete) return 0;
  valid = 1;
  return 1;
}

// The valid flag is not consulted, so the null value prints as "0".
void RDecimal::ToText(char* out, u32 size) const { PartsToText<u32>(negative, zeros, integer, fraction, out, size); }

std::string RDecimal::ToString() const {
  char buf[40];
  ToText(buf, sizeof buf);
  return buf;
}

void RDecimal::SetFromWire(const u8* data, i32 length, char letter) {
  // Clearing first means that each early return below leaves the null value.
  Init();
  if (data == nullptr || length < 0) return;
  switch (letter) {
    case 'E': {
      if (length < 4) return;
      const i32 v = LoadI32(data);
      valid = 1;
      negative = v < 0;
      // Negating in unsigned arithmetic gives the lowest i32 its magnitude, 2147483648, without
      // signed overflow.
      integer = v < 0 ? 0u - static_cast<u32>(v) : static_cast<u32>(v);
      return;
    }
    case 's': {
      // The field need not end in a NUL, so it is copied and terminated before parsing. An empty
      // field parses as a valid 0.
      char buf[32];
      i32 n = 0;
      while (n < length && n < 31 && data[n] != 0) {
        buf[n] = static_cast<char>(data[n]);
        ++n;
      }
      buf[n] = '\0';
      Parse(buf);
      return;
    }
    case 'I': {
      // Money: a signed 64-bit count of 1/10000 units.
      if (length < 8) return;
      const i64 v = LoadI64(data);
      // -12345 has magnitude 12345 and becomes "-1.2345". Units above the 32-bit range make Parse
      // overflow and leave the null value.
      u64 mag = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
      char buf[40];
      char* w = buf;
      if (v < 0) *w++ = '-';
      w = std::to_chars(w, buf + 30, mag / 10000).ptr;
      u32 rest = static_cast<u32>(mag % 10000);
      *w++ = '.';
      // All four digits are written, so a rest of 5 gives "0005" and keeps its place value.
      for (u32 div = 1000; div > 0; div /= 10) *w++ = static_cast<char>('0' + rest / div % 10);
      *w = '\0';
      Parse(buf);
      return;
    }
    default:
      return;  // 'A' and unknown letters: null
  }
}

// The six printed digits become the fraction: 0.1 is stored with fraction 100000, not the 1 that
// parsing "0.1" would give.
void RDecimal::SetDouble(f64 value) {
  char buf[400];
  if (!DoubleToText(value, buf, sizeof buf)) {
    Init();
    return;
  }
  Parse(buf);
}

f64 RDecimal::ToDouble() const {
  char buf[40];
  ToText(buf, sizeof buf);
  return TextToDouble(buf);
}

i64 RDecimal::ToMicros() const {
  f64 v = ToDouble() * 1e6;
  if (v >= 9.2e18) return std::numeric_limits<i64>::max();
  if (v <= -9.2e18) return std::numeric_limits<i64>::min();
  return static_cast<i64>(v);
}

i32 RDecimal::SignedInteger() const {
  // Widening before the negation is needed because negating a u32 would wrap; magnitudes beyond
  // i32 then saturate.
  return SaturateI32(negative ? -static_cast<i64>(integer) : static_cast<i64>(integer));
}

i32 RDecimal::ToLong(i32* out) const {
  // Refusal leaves *out as it was. The null value passes as 0, since valid is not tested.
  if (fraction != 0) return 0;
  if (out) *out = SignedInteger();
  return 1;
}

i32 RDecimal::ToScaledInt(i32 places) const {
  std::string digits = DigitsOf(integer);
  std::string frac(zeros, '0');
  if (fraction > 0) frac += DigitsOf(fraction);
  if (places < 0) places = 0;
  // Resizing pads or cuts without rounding: 12.5 to two places gives 1250, 12.345 gives 1234.
  frac.resize(static_cast<size_t>(places), '0');
  digits += frac;
  i64 v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Stopping here keeps v far from the i64 limit however many places are asked for.
    if (v > (i64{1} << 32)) break;  // already beyond i32: saturate below
  }
  return SaturateI32(negative ? -v : v);
}

void RDecimal::RoundText(std::string* out, u32 places) const {
  RoundParts<u32>(negative, zeros, integer, fraction, ToDouble(), places, out);
}

i32 RDecimal::ParseAmount(const char* text) {
  std::string plain;
  if (!AmountToPlain(text, &plain)) {
    Init();
    return 0;
  }
  return Parse(plain.c_str());
}

// ---- RDecimal64 ----

RDecimal64::RDecimal64(i64 value) {
  // Going through text avoids negating the lowest i64; its 20 characters fit the buffer.
  char buf[24];
  *std::to_chars(buf, buf + 23, value).ptr = '\0';
  Parse(buf);
}

i32 RDecimal64::Parse(const char* text) {
  Parts<u64> p;
  ParseEnd end = ParseParts(text, &p);
  Init();
  if (end == ParseEnd::kOverflow) return 0;
  negative = p.negative;
  zeros = p.zeros;
  integer = p.integer;
  fraction = p.fraction;
  // This type has no valid flag, so the return value alone tells a failed parse from a real 0.
  return end == ParseEnd::kComplete ? 1 : 0;
}

void RDecimal64::ToText(char* out, u32 size) const {
  PartsToText<u64>(negative, zeros, integer, fraction, out, size);
}

std::string RDecimal64::ToString() const {
  char buf[88];
  ToText(buf, sizeof buf);
  return buf;
}

void RDecimal64::IntegerText(char* out, u32 size) const {
  // Passing no zeros and no fraction suppresses the point. The sign stays, so -0.5 gives "-0".
  PartsToText<u64>(negative, 0, integer, 0, out, size);
}

void RDecimal64::FractionText(char* out, i32 size) const {
  if (out == nullptr || size <= 0) return;
  std::string digits(zeros, '0');
  if (fraction > 0) digits += DigitsOf(fraction);
  // Unlike ToText, this keeps whatever digits fit. 3.07 gives "07", and a value without zeros or
  // fraction gives an empty string.
  size_t n = std::min(digits.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, digits.data(), n);
  out[n] = '\0';
}

// Whole numbers keep the printed zeros here: 2.0 is stored with zeros 6 and prints as "2.000000".
// With no null state, a refused double becomes 0.
void RDecimal64::SetDouble(f64 value) {
  char buf[400];
  if (!DoubleToText(value, buf, sizeof buf)) {
    Init();
    return;
  }
  Parse(buf);
}

f64 RDecimal64::ToDouble() const {
  char buf[40];
  ToText(buf, sizeof buf);
  return TextToDouble(buf);
}

namespace {
// Each arithmetic result passes through here and so through six-digit text: 1.5 plus 2.25 prints
// as "3.750000".
RDecimal64 FromDouble(f64 v) { return RDecimal64(v); }
}  // namespace

RDecimal64 RDecimal64::Add(const RDecimal64& other) const { return FromDouble(ToDouble() + other.ToDouble()); }
RDecimal64 RDecimal64::Subtract(const RDecimal64& other) const {
  return FromDouble(ToDouble() - other.ToDouble());
}
RDecimal64 RDecimal64::AddTo(const RDecimal64& other) { return *this = Add(other); }
// Stores this minus other in this object, whatever the name suggests: 10 with 3 becomes 7.
RDecimal64 RDecimal64::SubtractFrom(const RDecimal64& other) { return *this = Subtract(other); }
// The product is complete before it is assigned, so result may be either operand.
void RDecimal64::Multiply(const RDecimal64& other, RDecimal64* result) const {
  *result = FromDouble(ToDouble() * other.ToDouble());
}
void RDecimal64::MultiplyInt(i32 n, RDecimal64* result) const { *result = FromDouble(ToDouble() * n); }
void RDecimal64::MultiplyDouble(f64 n, RDecimal64* result) const { *result = FromDouble(ToDouble() * n); }
RDecimal64 RDecimal64::ScaleInt(i32 n) { return *this = FromDouble(ToDouble() * n); }
RDecimal64 RDecimal64::ScaleDouble(f64 n) { return *this = FromDouble(ToDouble() * n); }
RDecimal64 RDecimal64::DivideInt(i32 n) const { return n == 0 ? RDecimal64() : FromDouble(ToDouble() / n); }
RDecimal64 RDecimal64::DivideByInt(i32 n) { return *this = DivideInt(n); }

i32 RDecimal64::Within(const RDecimal64& other, f64 tolerance) const {
  f64 a = ToDouble();
  f64 b = other.ToDouble();
  if (a == b) return 1;
  if (tolerance == 0) return 0;
  // Both bounds are inclusive: 10 and 10.5 match at tolerance 0.5. A negative tolerance matches
  // equal values only.
  if (a - tolerance > b) return 0;
  return b <= a + tolerance ? 1 : 0;
}

i32 RDecimal64::NearlyEquals(const RDecimal64& other) const {
  // IsNegative is 0 for a zero value, so -0 and 0 agree in sign.
  if ((IsNegative() != 0) != (other.IsNegative() != 0)) return 0;
  u64 gap = integer > other.integer ? integer - other.integer : other.integer - integer;
  if (gap > 1) return 0;
  auto places = [](const RDecimal64& d) {
    return d.fraction == 0 ? 0 : static_cast<int>(d.zeros + DigitsOf(d.fraction).size());
  };
  // The coarser value sets the unit: 1.23 against 1.2 shares one place, so a gap of 0.03 is within
  // 0.1.
  int common = std::min(places(*this), places(other));
  f64 unit = std::pow(10.0, -common);
  // The slack absorbs binary error: 1.3 - 1.2 comes out slightly above 0.1 and must still count as
  // one unit.
  return std::fabs(ToDouble() - other.ToDouble()) <= unit * (1 + 1e-9) ? 1 : 0;
}

void RDecimal64::RoundText(std::string* out, u32 places) const {
  RoundParts<u64>(negative, zeros, integer, fraction, ToDouble(), places, out);
}

void RDecimal64::RoundTo(i32 places) {
  if (places < 0) places = 0;
  // With more zeros than places, the first dropped digit is a 0, so nothing rounds up: 12.005 to
  // one place becomes 12.
  if (zeros > static_cast<u32>(places) || fraction == 0) {
    zeros = 0;
    fraction = 0;
    return;
  }
  std::string text;
  RoundText(&text, static_cast<u32>(places));
  // Reparsing takes up a carry into the integer part: 9.996 to two places becomes "10.00", read as
  // integer 10 with zeros 2.
  Parse(text.c_str());
}

i32 RDecimal64::ParseAmount(const char* text) {
  std::string plain;
  if (!AmountToPlain(text, &plain)) {
    Init();
    return 0;
  }
  return Parse(plain.c_str());
}

}  // namespace lw::foundation
