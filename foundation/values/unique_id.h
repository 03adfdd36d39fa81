// 20-byte identifiers unique across machines, processes and time, their 32-character base-32 text, and
// the codes derived from the same alphabet. Safe from any thread: the sequence number is taken
// atomically, so two identifiers of one process never share it.
//
// Layout (multi-byte numbers little-endian), T = year << 26 | month << 22 | day << 17 | hour << 12 |
// minute << 6 | second of the current UTC time (the year's low six bits in bits 26..31):
//   0      'Q'
//   1      (year >> 6) & 255
//   2, 3   T >> 24, (T >> 16) & 255
//   4..9   node id: the machine's hardware address, or 2, a time byte and four random bytes without one
//   10, 11 (T >> 8) & 255, T & 255
//   12..15 process id
//   16..19 sequence number
#pragma once

#include "foundation/values/rstring.h"
#include "platform/types.h"

namespace lw::foundation {

constexpr i32 kUniqueIdSize = 20;

void MakeUniqueId(u8 id[kUniqueIdSize]);
// The 32-character text of a new identifier; MakeUniqueIdText writes it and a NUL into 33 bytes.
RString MakeUniqueIdString();
void MakeUniqueIdText(char out[33]);

// The MD5 digest of n bytes (of nothing for n < 1) and four zero bytes, as 32 base-32 characters with
// the first one replaced by 'M'.
RString MakeDigestCode(const u8* data, i32 n);
// A new identifier whose 32-bit words at byte positions 0..16 are each XORed with a random word from the
// kernel's generator, as 32 base-32 characters.
RString MakeRandomCode();
// "FIX", then the letters of `a` (when it is shorter than 16 characters), padded with 'A' to 32
// characters; the code of `b` (when given) is placed at the end, cut to the 29 characters after "FIX".
RString MakeFixCode(const char* a, const char* b);

// The time word of a UTC calendar time.
u32 UniqueIdTimeWord(u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second);

}  // namespace lw::foundation
