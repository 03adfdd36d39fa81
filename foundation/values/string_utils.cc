// Small RString tests and copies: the end comparison, the boolean reading of a flag text, the cyclic
// copy, and the keyed digest.
#include <cstdlib>
#include <cstring>

#include "foundation/values/rstring.h"
#include "foundation/encoding/sha256.h"

namespace lw::foundation {

// Returns 0 for a match and 1 for none: "hello" with "llo" compares the last 3 bytes and gives 0.
// A null or empty s gives 1.
i32 RString::EndsWithResult(const char* s) const {
  if (s == nullptr || *s == '\0') return 1;
  size_t len = std::strlen(s);
  size_t own = static_cast<size_t>(GetLength());
  size_t m = len < own ? len : own;
  return std::memcmp(s, GetText() + own - m, m) == 0 ? 0 : 1;
}

// The first byte alone decides, so "No" gives 0 and "yes" gives 1.
i32 RString::ToBool(i32 default_value) const {
  switch (GetLength() > 0 ? GetText()[0] : '\0') {
    case '0': case 'F': case 'N': case 'f': case 'n': return 0;
    case '1': case 'T': case 'Y': case 't': case 'y': return 1;
    default: return default_value;
  }
}

i32 RString::CopyCyclic(i32 start, char* out, i32 count) const {
  i32 len = GetLength();
  if (len == 0) return start;
  // Widening to i64 lets INT_MIN be negated. With length 5, start -7 becomes 7 % 5 = 2.
  i32 pos = static_cast<i32>(std::llabs(static_cast<i64>(start)) % len);
  const char* text = GetText();
  for (i32 i = 0; i < count; ++i) {
    out[i] = text[pos];
    if (++pos == len) pos = 0;
  }
  return pos;
}

RString RString::HmacSha256Hex(const char* key_hex) const {
  // Qualified because this member hides the free function of the same name.
  std::string mac = lw::foundation::HmacSha256Hex(reinterpret_cast<const u8*>(GetText()), static_cast<u32>(GetLength()), key_hex);
  return mac.empty() ? RString() : RString(mac.c_str());
}

}  // namespace lw::foundation
