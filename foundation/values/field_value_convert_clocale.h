// Number parsing and formatting that never depends on the process locale: values written into records,
// files and pages must read the same everywhere.
#pragma once

#include <locale.h>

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

// C-locale white space: blank, tab, LF, VT, FF, CR.
inline bool IsCSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsCDigit(int c) { return c >= '0' && c <= '9'; }
inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace lw::foundation
