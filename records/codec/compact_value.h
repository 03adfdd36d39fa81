// Compact values: the one-byte-coded values of "ARAY" reply rows and of column files.
//
//   code  payload                 value
//   0     -                       null
//   253   -                       null (written for a value that has no compact form)
//   1     1 byte                  unsigned integer
//   2     2 bytes                 unsigned integer
//   4     4 bytes                 i32
//   16    8 bytes                 IEEE double
//   17    8 bytes                 money: i64 amount in 1/10000 units
//   18    8 bytes                 OLE automation date (double)
//   19/20/21  -                   the integers 0, 1, -1
//   22    1 to 4 bytes            nibble decimal (below)
//   32    u32 n, n bytes          text
//   33    -                       empty text
//   34    u8 n, n bytes           text
//   255   -                       no value here: readers leave their target as it was
//
// Nibble decimal: nibbles are taken from the lowest of the little-endian payload upwards; 0-9 are digits,
// one nibble 10-15 marks the decimal point (bit 0 = negative, (nibble - 10) >> 1 = how many whole bytes
// follow the byte the point ends in). The payload ends there, never after 4 bytes; without a point it is
// 4 bytes of 8 digits.
//
// Every reader here is given the end of its bytes: a value whose payload would pass it is not read.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records::compact {

constexpr u8 kNull = 0;
constexpr u8 kU8 = 1;
constexpr u8 kU16 = 2;
constexpr u8 kI32 = 4;
constexpr u8 kDouble = 16;
constexpr u8 kMoney = 17;
constexpr u8 kDate = 18;
constexpr u8 kZero = 19;
constexpr u8 kOne = 20;
constexpr u8 kMinusOne = 21;
constexpr u8 kNibbleDecimal = 22;
constexpr u8 kText32 = 32;
constexpr u8 kEmptyText = 33;
constexpr u8 kText8 = 34;
constexpr u8 kNoCompactForm = 253;
constexpr u8 kNoValue = 255;

// Where a value's payload starts: behind its code byte.
constexpr i64 kPayloadAt = 1;

// Bytes the value at p occupies, code byte included; -1 for an unknown code or a value that would pass
// end (p < end required).
i64 ValueSize(const u8* p, const u8* end);

// The nibble decimal whose payload starts at p: payload bytes (1-4), or -1 when it would pass end.
// digits/places/negative describe the number (digits read as one integer, places after the point).
struct NibbleDecimal {
  u32 digits = 0;
  i32 places = 0;
  bool negative = false;
  i32 size = -1;
};
NibbleDecimal ReadNibbleDecimal(const u8* p, const u8* end);
f64 NibbleDecimalToDouble(const NibbleDecimal& d);
// "-12.3", "5", "0.05": the number as text (at most 12 characters and a NUL).
i32 NibbleDecimalToText(const NibbleDecimal& d, char* out, i32 size);

// Money amount (1/10000 units) as "units.hundredths" with the sign in front: -15000 -> "-1.50".
i32 MoneyToText(i64 amount, char* out, i32 size);

}  // namespace lw::records::compact
