/*
 * Reads and prints numbers the same way whatever the process locale is, using one C locale object
 * made on first use. Integers are read digit by digit, doubles go through strtod_l, and printing
 * switches the calling thread's locale for that one call.
 */
#include "foundation/values/field_value_convert_clocale.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lw::foundation {

locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

i32 ParseI32Clamped(const char* s) {
  if (!s) return 0;
  while (IsCSpace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = (*s++ == '-');
  i64 v = 0;
  while (IsCDigit(static_cast<unsigned char>(*s))) {
    // Digits after v passes 2^31 are skipped, so v cannot overflow and still clamps.
    if (v <= 0x80000000LL) v = v * 10 + (*s - '0');
    ++s;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<i32>(v);
}

f64 ParseDoubleC(const char* s) {
  if (!s) return 0.0;
  return strtod_l(s, nullptr, CLocale());
}

i32 FormatFixed6(f64 v, char* out, i32 size) {
  if (size <= 0) return 0;
  CLocaleScope c;
  int n = std::snprintf(out, static_cast<size_t>(size), "%f", v);
  if (n < 0) {
    out[0] = 0;
    return 0;
  }
  return n < size ? n : size - 1;
}

}  // namespace lw::foundation
