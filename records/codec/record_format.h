// The record wire format: field type bytes and their value layouts. Values are read and written with
// the little-endian helpers of foundation/encoding/little_endian.h.
//
// Field = type byte T, field number, value. Narrow: T = letter, number u8. Wide: T = letter | 0x80,
// number u32. "len" is the value length the reader reports.
//
//   T          wide        value after the number                  len
//   'A'..'Z'   C1..DA      T - 'A' bytes ('A' null, 'E' i32,        T - 'A'
//                          'I' low u32 + high u32, 'M' 12, 'Q' 16, 'Y' 24)
//   's'        F3          u32 n, n bytes                          n
//   't'        F4          u8 n (0-127 written), n bytes           n (reported as 's')
//   'r'        F2          u32 n, n bytes                          n
//   'e' / '1'  E5 / -      8 bytes, i64                            8
//   'i'        E9          8 bytes, IEEE double                    8
//   '0'        -           4 bytes, i32                            4
//   '2'        -           16 bytes                                16
//   '8'        -           32 bytes (global identifier)            32
//   '.'        AE          u32 packed local date-time              4
//   'y'        F9          15 bytes date-time                      15
//   '#'        (flag 40)   flags, [count], number (1 or 4), digits see DecimalFieldLength
//   'j'        EA          L (u8, u32 for EA), flags, number,      L (data = flags byte)
//                          value type, subtype, value
//   '+'        -           a complete record, no number            its length word (id -1)
//   '!'        -           u32 number, u32 m, m - 8 bytes          m - 8
//   '*'        -           u32 group length L (counted from the    the wrapped field's
//                          length word), items
//   '$'        -           one complete field                      the field's (id -3)
//   '-'        -           nothing (one filler byte)               - (id 0)
// Any other byte, 0 included, is not a field: a reader stops there.
//
// '.' word: bits 31-26 year - 2005 (6-bit two's complement, 1973-2036), 25-22 month, 21-17 day,
// 16-12 hour, 11-6 minute, 5-0 second.
// 'y' bytes: u16 year, u8 month, day, hour, minute, second, u16 milliseconds, "UTC", 3 zero bytes.
// '#' flags: 0x80 negative, 0x40 u32 number, 0x20 long form. Short form: bits 3-4 digit bytes - 1,
// bits 0-2 integer digits. Long form: bits 0-4 integer digits, then a count byte (bits 0-4 digit
// bytes - 1). Digits two per byte, first digit in the high nibble.
// 'j' flags: bits 0-1 number width - 1, bits 2-3 subtype width - 1.
#pragma once

#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records::wire {

constexpr u8 kWide = 0x80;
constexpr u32 kIdEmbedded = 0xFFFFFFFFu;  // '+' record (-1)
constexpr u32 kIdPrefixed = 0xFFFFFFFDu;  // '$'-prefixed field (-3)
constexpr u8 kDecNegative = 0x80;
constexpr u8 kDecWideId = 0x40;
constexpr u8 kDecLong = 0x20;
constexpr i32 kDateYearBase = 2005;
constexpr i32 kTimeFieldSize = 15;
constexpr u8 kGroupItemField = 1;

// A 4-character tag argument as its 4 bytes: read up to its NUL, padded with zero bytes, so a short text
// is never read past its end.
// Written out byte by byte in the wire's little-endian order, so that a literal tag folds to a constant.
constexpr u32 TagValue(const char* tag) {
  auto byte = [tag](int i) { return static_cast<u32>(static_cast<u8>(tag[i])) << (8 * i); };
  if (!tag || !tag[0]) return 0;
  if (!tag[1]) return byte(0);
  if (!tag[2]) return byte(0) | byte(1);
  if (!tag[3]) return byte(0) | byte(1) | byte(2);
  return byte(0) | byte(1) | byte(2) | byte(3);
}
static_assert(TagValue("ARAY") == 0x59415241u && TagValue("AB") == 0x4241u && TagValue("") == 0);

// Whether the record at record (at least 4 bytes) carries the tag.
inline bool TagIs(const u8* record, u32 tag) { return foundation::LoadU32(record) == tag; }
inline bool TagIs(const u8* record, const char (&tag)[5]) { return TagIs(record, TagValue(tag)); }

constexpr bool IsWide(u8 t) { return (t & kWide) != 0; }
constexpr u8 NarrowLetter(u8 t) { return static_cast<u8>(t & ~kWide); }
constexpr bool IsFixedLetter(u8 t) { return t >= 'A' && t <= 'Z'; }

// The value size of a fixed-size field, by its narrow letter; -1 for a letter whose length is written
// (or that has no plain value).
constexpr i32 FixedValueSize(u8 letter) {
  if (IsFixedLetter(letter)) return letter - 'A';
  switch (letter) {
    case 'e': case 'i': case '1': return 8;
    case '.': case '0': return 4;
    case '2': return 16;
    case '8': return 32;
    case 'y': return kTimeFieldSize;
    default: return -1;
  }
}

// The bytes of a text's length word, by its narrow letter: 't' one, 's' and 'r' four; 0 for any other.
constexpr i32 LengthWordBytes(u8 letter) {
  return letter == 't' ? 1 : (letter == 's' || letter == 'r') ? 4 : 0;
}

// The bytes of a field's number: four in the wide form, else one.
constexpr i32 NumberBytes(u8 t) { return IsWide(t) ? 4 : 1; }

// Whether the letter has a wide form (its type byte with kWide set, a four-byte number).
constexpr bool HasWideForm(u8 letter) {
  return IsFixedLetter(letter) || LengthWordBytes(letter) > 0 || letter == 'e' || letter == 'i' ||
         letter == '.' || letter == 'y';
}

// Digit bytes and reported length of a '#' field from its flags (and count byte in the long form):
// length = 1 (+1 long) + number width + digit bytes.
inline i32 DecimalDigitBytes(u8 flags, u8 count) {
  return (flags & kDecLong) ? (count & 31) + 1 : ((flags >> 3) & 3) + 1;
}

}  // namespace lw::records::wire
