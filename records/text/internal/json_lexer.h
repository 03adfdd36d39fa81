// The lexer of the JSON readers (record_json_*_reader.cc): quoted texts, numbers and scalars, and the
// walks over an object's members and an array's elements. Every step checks `end`. Inline, since every
// reader's inner loop runs through it; the lexing functions of the public header are in
// record_json_lexer.cc.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>

#include "foundation/encoding/ascii.h"
#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/text/record_json_reader.h"

namespace lw::records::internal::json {

using ::lw::foundation::IsCDigit;

// The length and the characters of a range of the text.
inline i32 Len(ByteRange s) { return static_cast<i32>(s.size()); }
inline const char* Chars(ByteRange s) { return reinterpret_cast<const char*>(s.data()); }

inline const u8* SkipWs(const u8* p, const u8* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  return p;
}

// The quoted text at p (p at its quote, single or double). Returns the position behind the closing
// quote, or end when the text is not closed (closed = false).
inline const u8* ReadQuoted(const u8* p, const u8* end, ByteRange* body, bool* escaped, bool* closed) {
  const u8 quote = *p++;
  const u8* start = p;
  *escaped = false;
  while (p < end && *p != quote) {
    if (*p == '\\') {
      *escaped = true;
      p += (end - p >= 2) ? 2 : 1;
    } else {
      ++p;
    }
  }
  if (p > end) p = end;
  *body = ByteRange(start, static_cast<size_t>(p - start));
  *closed = p < end;
  return p < end ? p + 1 : end;
}

// "f<N>" or "F<N>", optionally '_' or '-' and one type character, and nothing else.
inline bool ParseNumberedKey(ByteRange key, u32* number, u8* typeChar) {
  if (Len(key) < 2 || (key[0] != 'f' && key[0] != 'F') || !IsCDigit(key[1])) return false;
  i32 i = 1;
  u32 n = 0;
  while (i < Len(key) && IsCDigit(key[i])) n = n * 10u + static_cast<u32>(key[i++] - '0');
  u8 t = 0;
  if (i < Len(key)) {
    if ((key[i] != '_' && key[i] != '-') || i + 2 != Len(key)) return false;
    t = key[i + 1];
  }
  *number = n;
  *typeChar = t;
  return true;
}

inline bool Word(const u8* p, const u8* end, const char* w) {
  size_t n = std::strlen(w);
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, w, n) == 0;
}

// The characters a JSON number may be made of.
inline const u8* NumberEnd(const u8* p, const u8* end) {
  while (p < end && (IsCDigit(*p) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E')) ++p;
  return p;
}

// Plain decimals ("-12", "12.5") of at most 15 digits with at most 22 after the point, read without the
// general parse: such a number's digits form an integer a double holds exactly, and so does the power
// of ten, so the one correctly rounded division gives the correctly rounded value the general parse
// gives. False for every other form.
//
// ScanPlainDecimal reads such a number at p as it scans it, for the readers' common case: behind it, or
// null when the number there (up to where NumberEnd stops) takes another form.
inline bool IsNumberChar(u8 c) { return IsCDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

inline const u8* ScanPlainDecimal(const u8* p, const u8* end, f64* out) {
  static constexpr f64 kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = p < end && *p == '-';
  const u8* d = negative ? p + 1 : p;
  u64 digits = 0;
  i32 count = 0;
  i32 fraction = 0;
  const u8* const first = d;
  for (; d < end && IsCDigit(*d); ++d, ++count) digits = digits * 10 + static_cast<u64>(*d - '0');
  if (d == first) return nullptr;
  if (d < end && *d == '.') {
    const u8* const point = ++d;
    for (; d < end && IsCDigit(*d); ++d, ++count, ++fraction) digits = digits * 10 + static_cast<u64>(*d - '0');
    if (d == point) return nullptr;
  }
  if ((d < end && IsNumberChar(*d)) || count > 15 || fraction > 22) return nullptr;
  f64 v = static_cast<f64>(digits);
  if (fraction > 0) v /= kPowersOfTen[fraction];
  *out = negative ? -v : v;
  return d;
}

inline bool ParsePlainDecimal(const u8* p, const u8* q, f64* out) {
  f64 v = 0;
  if (ScanPlainDecimal(p, q, &v) != q) return false;
  *out = v;
  return true;
}

inline bool ParseDouble(const u8* p, const u8* q, f64* out) {
  if (ParsePlainDecimal(p, q, out)) return true;
  const char* b = reinterpret_cast<const char*>(p);
  if (b < reinterpret_cast<const char*>(q) && *b == '+') ++b;
  auto r = std::from_chars(b, reinterpret_cast<const char*>(q), *out);
  return r.ec == std::errc() && r.ptr != b;
}

inline bool HasFraction(const u8* p, const u8* q) {
  for (; p < q; ++p) {
    if (*p == '.' || *p == 'e' || *p == 'E') return true;
  }
  return false;
}

// An integer token as i64 when it has no fraction and fits; false otherwise.
inline bool ParseInteger(const u8* p, const u8* q, i64* out) {
  const char* b = reinterpret_cast<const char*>(p);
  if (b < reinterpret_cast<const char*>(q) && *b == '+') ++b;
  auto r = std::from_chars(b, reinterpret_cast<const char*>(q), *out);
  return r.ec == std::errc() && r.ptr == reinterpret_cast<const char*>(q);
}

// What a scalar value at some position is; the readers differ only in what they make of it.
struct Scalar {
  enum Kind { kNone, kText, kTrue, kFalse, kNull, kNumber } kind = kNone;
  ByteRange text;            // kText: the body between the quotes
  bool escaped = false;      // kText: the body holds backslash escapes
  const u8* next = nullptr;  // behind the scalar
};

inline Scalar ScanScalar(const u8* p, const u8* end) {
  Scalar s;
  if (*p == '"' || *p == '\'') {
    bool closed = false;
    s.kind = Scalar::kText;
    s.next = ReadQuoted(p, end, &s.text, &s.escaped, &closed);
  } else if (*p == 't' && Word(p, end, "true")) {
    s.kind = Scalar::kTrue;
    s.next = p + 4;
  } else if (*p == 'f' && Word(p, end, "false")) {
    s.kind = Scalar::kFalse;
    s.next = p + 5;
  } else if (*p == 'n' && Word(p, end, "null")) {
    s.kind = Scalar::kNull;
    s.next = p + 4;
  } else {
    s.next = NumberEnd(p, end);
    if (s.next > p) s.kind = Scalar::kNumber;
  }
  return s;
}

// A number as a 32-bit integer when it has no fraction and fits, otherwise as a double (a value beyond
// 32 bits keeps its magnitude instead of wrapping). False when the text is no number.
inline bool ParseNumber(const u8* p, const u8* q, bool* isLong, i32* asLong, f64* asDouble) {
  // Most numbers are short plain integers: digits, perhaps after a '-', read here directly (18 digits
  // cannot overflow 64 bits); every other form goes through the general parse below.
  const bool negative = p < q && *p == '-';
  const u8* digits = negative ? p + 1 : p;
  if (q > digits && q - digits <= 18) {
    i64 v = 0;
    const u8* d = digits;
    while (d < q && IsCDigit(*d)) v = v * 10 + (*d++ - '0');
    if (d == q) {
      if (negative) v = -v;
      if (v >= INT32_MIN && v <= INT32_MAX) {
        *isLong = true;
        *asLong = static_cast<i32>(v);
        return true;
      }
    }
  }
  i64 n = 0;
  if (!HasFraction(p, q) && ParseInteger(p, q, &n) && n >= INT32_MIN && n <= INT32_MAX) {
    *isLong = true;
    *asLong = static_cast<i32>(n);
    return true;
  }
  *isLong = false;
  return ParseDouble(p, q, asDouble);
}

// The members of an object, p behind its '{'. For each "key": value, member(key, p, &stop) is called with
// p at the value and returns where the object goes on; setting stop ends the object there. Returns behind
// the closing '}', at the end of the text, or where a step made no progress.
template <typename Member>
const u8* ForEachMember(const u8* p, const u8* end, Member&& member) {
  for (;;) {
    p = SkipWs(p, end);
    if (p >= end) return end;
    if (*p == '}') return p + 1;
    if (*p == ',') {
      ++p;
      continue;
    }
    const u8* before = p;
    if (*p != '"' && *p != '\'') {
      SkipJsonValue(&p, end);
      if (p == before) return p;
      continue;
    }
    ByteRange key;
    bool escaped = false;
    bool closed = false;
    p = ReadQuoted(p, end, &key, &escaped, &closed);
    if (!closed) return end;
    p = SkipWs(p, end);
    if (p >= end) return end;
    if (*p != ':') continue;
    p = SkipWs(p + 1, end);
    if (p >= end) return end;
    bool stop = false;
    p = member(key, p, &stop);
    if (stop) return p;
  }
}

// The elements of an array, p at its '['. element(p) reads one element and returns behind it. Returns
// behind the closing ']', at the end of the text, or (stalled set) where an element made no progress.
template <typename Element>
const u8* ForEachElement(const u8* p, const u8* end, Element&& element, bool* stalled = nullptr) {
  ++p;
  for (;;) {
    p = SkipWs(p, end);
    if (p >= end) return end;
    if (*p == ']') return p + 1;
    if (*p == ',') {
      ++p;
      continue;
    }
    const u8* before = p;
    p = element(p);
    if (p == before) {
      if (stalled) *stalled = true;
      return p;
    }
  }
}

// Behind a scalar written by write(p) (null when p holds none), or behind the value skipped instead.
template <typename Write>
const u8* WriteOrSkip(const u8* p, const u8* end, Write&& write) {
  if (const u8* q = write(p)) return q;
  SkipJsonValue(&p, end);
  return p;
}

// A number key "f<N>" gives the number, any other key its first 87 characters as the name.
inline void KeyNumberOrName(ByteRange key, u32* number, char name[88]) {
  *number = 0;
  name[0] = 0;
  u8 t = 0;
  if (ParseNumberedKey(key, number, &t)) return;
  i32 n = Len(key) < 87 ? Len(key) : 87;
  std::memcpy(name, key.data(), static_cast<size_t>(n));
  name[n] = 0;
}

}  // namespace lw::records::internal::json
