/*
 * Takes the length from the lead byte, then gathers the payload bits so that range checks can
 * reject forms the byte patterns alone let through.
 */
#include "foundation/encoding/utf8.h"

namespace lw::foundation {

i32 Utf8SequenceLength(const u8* p, size_t available) {
  if (available == 0) return 0;
  u8 b = p[0];
  if (b < 0x80) return 1;
  i32 n;
  u32 cp;
  // 0xC0 and 0xC1 could only start overlong forms of values below 0x80, so two-byte sequences need
  // no later check.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (available < static_cast<size_t>(n)) return 0;
  for (i32 i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not well-formed.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace lw::foundation
