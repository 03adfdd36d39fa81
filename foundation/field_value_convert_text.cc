#include <charconv>
#include <cstring>

#include "foundation/field_value.h"

i32 FormatMoneyText(i64 amount, char* out, i32 size) {
  if (!out || size <= 0) return 0;
  // On the full 64 bits, via the magnitude so the most negative amount does not overflow.
  const u64 magnitude = amount < 0 ? 0 - static_cast<u64>(amount) : static_cast<u64>(amount);
  const u64 whole = magnitude / 10000;
  const u32 fraction = static_cast<u32>(magnitude % 10000);
  char buf[40];
  char* p = buf;
  if (amount < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, whole).ptr;
  *p++ = '.';
  if (fraction == 0) {
    *p++ = '0';
  } else {
    // Four digits with leading zeros; trailing zeros are kept ("12.5000").
    for (u32 div = 1000; div > 0; div /= 10) *p++ = static_cast<char>('0' + (fraction / div) % 10);
  }
  i32 n = static_cast<i32>(p - buf);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, buf, static_cast<size_t>(n));
  out[n] = 0;
  return n;
}
