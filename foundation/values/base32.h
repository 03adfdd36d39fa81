// The library's base-32 text: the alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZ379845", bits taken most
// significant first in groups of five, no padding. Stateless; safe from any thread.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

class FieldValue;
class RString;

extern const char kBase32Alphabet[33];

// The 5-bit value of a base-32 character; any other byte counts as 0.
u8 Base32Value(u8 c);

// Appends (n x 8 + 4) / 5 characters for n bytes to out (nothing for n < 1); a last group that runs past
// the data is filled with zero bits. 20 bytes give 32 characters.
void EncodeBase32(const u8* data, i32 n, RString* out);
// The same into a plain buffer of at least (n x 8 + 4) / 5 + 1 bytes; returns the characters written.
i32 EncodeBase32(const u8* data, i32 n, char* out);

// Packs the 5-bit values of n characters into bytes, most significant bit first; a trailing group of
// fewer than 8 bits is dropped. `out` may be `in` (decoding in place). Returns the bytes produced.
i32 DecodeBase32(const u8* in, i32 n, u8* out);

// In place on a value that holds bytes (text or binary): its bytes are decoded and its length becomes the
// number of whole bytes produced; the type stays. Values without stored bytes are left alone.
void DecodeBase32(FieldValue* value);

}  // namespace lw::foundation
