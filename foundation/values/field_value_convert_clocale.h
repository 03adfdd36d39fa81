// Number parsing and formatting that never depends on the process locale: values written into records,
// files and pages must read the same everywhere.
#pragma once

#include <locale.h>

#include "foundation/encoding/ascii.h"
#include "platform/types.h"

namespace lw::foundation {

// The "C" locale object, made once.
locale_t CLocale();

// Switches the calling thread to the C locale for the life of the object (for printf-style formatting).
class CLocaleScope {
 public:
  CLocaleScope() : previous_(uselocale(CLocale())) {}
  ~CLocaleScope() { uselocale(previous_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

// Like the 32-bit atol: leading white space, an optional sign, then digits up to the first other
// character; 0 when there are none; values beyond the i32 range clamp to its ends. Null gives 0.
i32 ParseI32Clamped(const char* s);

// Like atof in the C locale (strtod rules); 0.0 when nothing is read. Null gives 0.
f64 ParseDoubleC(const char* s);

// "%f" (six decimals) of v in the C locale. Returns the length written (at most size - 1, NUL after).
i32 FormatFixed6(f64 v, char* out, i32 size);

// The character classes (IsCSpace, IsCDigit, ToLowerAscii, ...) are foundation/encoding/ascii.h's.

}  // namespace lw::foundation
