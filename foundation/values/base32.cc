#include "foundation/values/base32.h"

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"

namespace lw::foundation {

const char kBase32Alphabet[33] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ379845";

u8 Base32Value(u8 c) {
  if (c >= 'A' && c <= 'Z') return static_cast<u8>(c - 'A');
  switch (c) {
    case '3': return 26;
    case '7': return 27;
    case '9': return 28;
    case '8': return 29;
    case '4': return 30;
    case '5': return 31;
    default: return 0;
  }
}

i32 EncodeBase32(const u8* data, i32 n, char* out) {
  if (data == nullptr || n < 1) {
    if (out) *out = '\0';
    return 0;
  }
  i32 chars = static_cast<i32>((static_cast<i64>(n) * 8 + 4) / 5);
  for (i32 k = 0; k < chars; ++k) {
    i64 bit = static_cast<i64>(k) * 5;
    i64 byte = bit / 8;
    u32 window = static_cast<u32>(data[byte]) << 8;
    if (byte + 1 < n) window |= data[byte + 1];
    u32 shift = static_cast<u32>(11 - bit % 8);  // the 5 bits sit at the top of the 16-bit window
    out[k] = kBase32Alphabet[(window >> shift) & 31];
  }
  out[chars] = '\0';
  return chars;
}

void EncodeBase32(const u8* data, i32 n, RString* out) {
  if (out == nullptr || data == nullptr || n < 1) return;
  char small[128];
  i32 chars = static_cast<i32>((static_cast<i64>(n) * 8 + 4) / 5);
  if (chars < static_cast<i32>(sizeof small)) {
    out->Append(small, EncodeBase32(data, n, small));
    return;
  }
  RString text;
  char* buf = text.GetBufferForWrite(chars + 1);
  if (buf == nullptr) return;
  text.ReleaseBuffer(EncodeBase32(data, n, buf));
  *out += text;
}

i32 DecodeBase32(const u8* in, i32 n, u8* out) {
  if (in == nullptr || n < 1) return 0;
  // Writing never overtakes reading: byte j is written after character 8j/5 has been read.
  u32 acc = 0;
  i32 bits = 0;
  i32 produced = 0;
  for (i32 i = 0; i < n; ++i) {
    acc = (acc << 5) | Base32Value(in[i]);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[produced++] = static_cast<u8>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return produced;
}

void DecodeBase32(FieldValue* value) {
  // Only byte strings: a bit string's length counts bits, and numbers have no characters to decode.
  if (value == nullptr || (value->type != kFvBytes && value->type != kFvRelative)) return;
  u8* bytes = value->GetStoredBytes();
  i32 n = value->GetByteCount();
  if (bytes == nullptr || n < 1) return;
  i32 produced = DecodeBase32(bytes, n, bytes);
  value->length = produced;
  bytes[produced] = 0;  // stored bytes keep their NUL after them
}

}  // namespace lw::foundation
