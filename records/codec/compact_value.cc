/*
 * Measures compact values and turns nibble decimals and money into numbers or text. ValueSize
 * tells a caller how far to step to the next value; for a nibble decimal it has to run
 * ReadNibbleDecimal, since only the payload shows its length. A failed read has size -1 but
 * otherwise looks like the number 0, so check size before converting it.
 */
#include "records/codec/compact_value.h"

#include <cinttypes>
#include <cstdio>

#include "records/codec/record_format.h"

namespace lw::records::compact {

NibbleDecimal ReadNibbleDecimal(const u8* p, const u8* end) {
  NibbleDecimal d;
  const i64 avail = end - p;
  i32 limit = 4;  // payload bytes, shortened once the point is seen
  bool point = false;
  // Example: 21 3B yields the nibbles 1, 2, 11, 3. The 11 is a negative point with no byte after
  // its own, so limit drops to 2 and the result is -12.3 in 2 bytes.
  for (i32 i = 0; i < 2 * limit; ++i) {
    i32 byte = i / 2;
    if (byte >= avail) return NibbleDecimal{};  // the payload would pass the end
    u8 nibble = (i & 1) ? static_cast<u8>(p[byte] >> 4) : static_cast<u8>(p[byte] & 15);
    if (nibble <= 9) {
      d.digits = d.digits * 10 + nibble;
      if (point) ++d.places;
    } else if (!point) {
      point = true;
      d.negative = nibble & 1;
      i32 following = (nibble - 10) >> 1;
      limit = byte + 1 + following;
      if (limit > 4) limit = 4;
    }
    // a second point nibble is no digit; it is passed over
  }
  if (limit > avail) return NibbleDecimal{};
  d.size = limit;
  return d;
}

f64 NibbleDecimalToDouble(const NibbleDecimal& d) {
  // A point takes one of the 8 nibbles, so places is at most 7 and stays inside the table.
  static constexpr f64 kPowers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  // At most 8 digits: one exact integer and one division give the correctly rounded value.
  f64 v = static_cast<f64>(d.digits) / kPowers[d.places];
  return d.negative ? -v : v;
}

i32 NibbleDecimalToText(const NibbleDecimal& d, char* out, i32 size) {
  if (!out || size < 1) return 0;
  char digits[16];
  // Padding to places + 1 digits guarantees one before the point: 5 with 2 places becomes "005",
  // then "0.05".
  i32 n = std::snprintf(digits, sizeof digits, "%0*" PRIu32, d.places + 1, d.digits);
  char buf[24];
  i32 k = 0;
  if (d.negative) buf[k++] = '-';
  for (i32 i = 0; i < n; ++i) {
    if (d.places > 0 && i == n - d.places) buf[k++] = '.';
    buf[k++] = digits[i];
  }
  buf[k] = 0;
  i32 w = k < size - 1 ? k : size - 1;
  for (i32 i = 0; i < w; ++i) out[i] = buf[i];
  out[w] = 0;
  return w;
}

i32 MoneyToText(i64 amount, char* out, i32 size) {
  if (!out || size < 1) return 0;
  // Sign first and magnitudes after, so -1.50 is not printed as "-1.-50".
  u64 mag = amount < 0 ? 0 - static_cast<u64>(amount) : static_cast<u64>(amount);
  i32 n = std::snprintf(out, static_cast<size_t>(size), "%s%" PRIu64 ".%02" PRIu64, amount < 0 ? "-" : "",
                        mag / 10000, (mag % 10000) / 100);
  // snprintf returns the length the full text would have, so a cut text reports what fitted.
  return n < size ? n : size - 1;
}

i64 ValueSize(const u8* p, const u8* end) {
  if (!p || p >= end) return -1;
  const i64 avail = end - p;
  i64 size;
  switch (p[0]) {
    case kNull: case kNoCompactForm: case kZero: case kOne: case kMinusOne: case kEmptyText: case kNoValue:
      size = 1;
      break;
    case kU8: size = 2; break;
    case kU16: size = 3; break;
    case kI32: size = 5; break;
    case kDouble: case kMoney: case kDate: size = 9; break;
    case kNibbleDecimal: {
      NibbleDecimal d = ReadNibbleDecimal(p + 1, end);
      if (d.size < 0) return -1;
      size = 1 + d.size;
      break;
    }
    case kText32:
      if (avail < 5) return -1;
      // Added in 64 bits: a length near the u32 maximum then fails the check against avail instead
      // of wrapping to a small size.
      size = 5 + static_cast<i64>(foundation::LoadU32(p + 1));
      break;
    case kText8:
      if (avail < 2) return -1;
      size = 2 + static_cast<i64>(p[1]);
      break;
    default:
      return -1;
  }
  return size <= avail ? size : -1;
}

}  // namespace lw::records::compact
