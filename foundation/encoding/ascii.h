// ASCII character classes and case, independent of the process locale: what the parsers of records,
// dates and numbers mean by a digit, a space or a letter's case.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace lw::foundation {

// C-locale white space: blank, tab, LF, VT, FF, CR.
inline bool IsCSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsCDigit(int c) { return c >= '0' && c <= '9'; }
inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The value of a hexadecimal digit (either case), or -1 for any other character.
inline i32 HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with its ASCII capitals made small (other bytes as they are): the key of a lookup without regard
// to case.
inline std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = ToLowerAscii(c);
  return r;
}

}  // namespace lw::foundation
