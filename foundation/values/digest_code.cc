/*
 * Encodes a 20-byte buffer holding the data's MD5 digest as 32 characters, then overwrites the
 * first with 'M'.
 */
#include "foundation/values/unique_id.h"

#include "foundation/values/base32.h"

namespace lw::foundation {

RString MakeDigestCode(const u8* data, i32 n) {
  u8 buf[20] = {};
  RString bytes;
  if (data && n > 0) bytes.Assign(reinterpret_cast<const char*>(data), n);
  bytes.MD5Digest(buf);
  char text[33];
  EncodeBase32(buf, 20, text);
  text[0] = 'M';
  return RString(text, 32);
}

}  // namespace lw::foundation
