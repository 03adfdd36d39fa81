// Base64 decoding (RFC 4648) in the standard alphabet ('+', '/') and the URL-safe one ('-', '_').
//
// Decoding is deliberately lenient, as the rest of the system expects: each character's value is taken
// modulo 64, so a character outside the alphabet counts as 62 and '=' in the first two places of a
// group as 63; '=' in the third or fourth place counts as 0 and takes one byte off the count; a last
// group of 2 (3) characters gives 1 (2) bytes, a single left-over character nothing; no whitespace is
// skipped; a byte with the high bit set counts like the same byte without it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace lw::foundation {

class Base64 {
 public:
  static constexpr u8 kNotInAlphabet = 254;
  static constexpr u8 kPad = 255;

  // Bytes needed to decode `text_length` characters: 3 per group of four, a partial group counting whole.
  static constexpr size_t DecodedCapacity(size_t text_length) { return (text_length + 3) / 4 * 3; }
  // Characters of the padded encoding of `n` bytes.
  static constexpr size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

  // Decodes the NUL-terminated `text` into `out` (at most `capacity` bytes; decoding stops at the last
  // whole group that fits) and returns the number of bytes decoded; 0 for a null text or output.
  static i32 Decode(i32 urlSafe, const char* text, u8* out, size_t capacity);
  // Decodes `text` (any bytes, NUL included) into a new buffer.
  static std::vector<u8> Decode(i32 urlSafe, std::string_view text);

  // Joins four 6-bit values (each taken modulo 64) into three bytes; returns how many of the three
  // bytes are below 255.
  static i32 DecodeGroup(const u8 values[4], u8* out);
  static void JoinGroup(u8* out, const u8 values[4]);

  // The reverse table of an alphabet (256 entries).
  static const u8* ReverseTable(i32 urlSafe);

  // Encodes `n` bytes with padding into `out` (EncodedLength(n) characters plus a terminator); returns
  // the number of characters.
  static size_t Encode(i32 urlSafe, const u8* data, size_t n, char* out);
  static std::string Encode(i32 urlSafe, std::string_view data);
};

}  // namespace lw::foundation
