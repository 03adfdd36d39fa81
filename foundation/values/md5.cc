/*
 * Computes MD5 digests over data fed in pieces, and offers one-call forms for strings and field
 * values. Update gathers input into 64-byte blocks and runs Transform on each full one, which
 * folds it into state_; the rest waits in buffer_, and count_ holds the message length in bits.
 * Finalize pads the message and stores the digest, after which further input is ignored. The
 * digest getters give a result only once Finalize has run.
 */
#include "foundation/values/md5.h"

#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"

namespace lw::foundation {

namespace {

// The count must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the steps
// use 4 to 23.
inline u32 Rotl(u32 x, int c) { return (x << c) | (x >> (32 - c)); }

// Picks bits of y where x is 1 and bits of z where x is 0. G makes the same kind of choice with z
// as the selector.
inline u32 F(u32 x, u32 y, u32 z) { return (x & y) | (~x & z); }
inline u32 G(u32 x, u32 y, u32 z) { return (x & z) | (y & ~z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }
inline u32 I(u32 x, u32 y, u32 z) { return y ^ (x | ~z); }

// Each step changes only its first argument. The calls rotate the order of a, b, c and d instead
// of moving the values, so the argument order is part of the algorithm. It expands to two
// statements and cannot stand as the body of an unbraced if.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
  (a) += f((b), (c), (d)) + (x) + (ac);   \
  (a) = Rotl((a), (s)) + (b)


}  // namespace

void MD5Context::Init() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  count_[0] = count_[1] = 0;
  std::memset(buffer_, 0, sizeof buffer_);
  std::memset(digest_, 0, sizeof digest_);
  finalized_ = 0;
}

// The stream is closed on return, so the caller must not use or close it again. A null stream
// gives the digest of empty input.
MD5Context::MD5Context(FILE* stream) {
  Init();
  UpdateFromFile(stream);
  Finalize();
}

void MD5Context::Transform(const u8* block) {
  u32 a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  u32 x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadU32(block + 4 * i);

  MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  // The second round reads the words in steps of 5 from 1, modulo 16: 1, 6, 11, 0.
  MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // The third round goes in steps of 3 from 5: 5, 8, 11, 14, 1.
  MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  // The last round goes in steps of 7 from 0: 0, 7, 14, 5.
  MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  // Adding to the earlier state, not replacing it, chains each block to those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

#undef MD5_STEP

void MD5Context::Update(const void* data, u32 length) {
  if (finalized_ || !data || length == 0) return;
  const u8* in = static_cast<const u8*>(data);
  // Bits to bytes, modulo 64, gives the fill of buffer_: after 70 bytes the count is 560 and the
  // index is 6.
  u32 index = (count_[0] >> 3) & 63;
  const u32 bits_low = length << 3;
  count_[0] += bits_low;
  // A sum smaller than what was added has wrapped, so it carries into the high word. The next line
  // adds the top three bits that the shift by 3 dropped.
  if (count_[0] < bits_low) ++count_[1];
  count_[1] += length >> 29;

  u32 i = 0;
  const u32 part = 64 - index;
  // With 10 bytes waiting and 200 coming in, 54 complete the buffer, two blocks are taken straight
  // from the input, and the last 18 are kept for later.
  if (length >= part) {
    std::memcpy(buffer_ + index, in, part);
    Transform(buffer_);
    for (i = part; i + 63 < length; i += 64) Transform(in + i);
    index = 0;
  }
  std::memcpy(buffer_ + index, in + i, length - i);
}

// Closes the stream even when the context is already finalized. A read error ends the loop just as
// the end of the file does, so the digest then covers only what was read.
void MD5Context::UpdateFromFile(FILE* stream) {
  if (!stream) return;
  u8 chunk[1024];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) Update(chunk, static_cast<u32>(got));
  std::fclose(stream);
}

void MD5Context::Finalize() {
  if (finalized_) return;
  u8 bits[8];
  // The length is saved before padding, because the Update calls below advance count_ too.
  std::memcpy(bits, &count_[0], 4);
  std::memcpy(bits + 4, &count_[1], 4);
  static const u8 kPadding[64] = {0x80};
  const u32 index = (count_[0] >> 3) & 63;
  // Fills up to byte 56 of a block, leaving 8 for the length. With 3 bytes waiting the pad is 53;
  // with 60 it is 60 and runs into another block. The most is 64, at index 56, which is the size
  // of kPadding.
  const u32 pad = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, pad);
  Update(bits, 8);
  std::memcpy(digest_, state_, 16);
  std::memset(buffer_, 0, sizeof buffer_);
  // Must come after the two Update calls, which would do nothing once this is set.
  finalized_ = 1;
}

// Needs room for 16 bytes. Before Finalize it writes one zero byte and returns 0, so the return
// value tells whether out holds a digest.
i32 MD5Context::GetDigest(unsigned char* out) const {
  if (!out) return 0;
  if (!finalized_) {
    out[0] = 0;
    return 0;
  }
  std::memcpy(out, digest_, 16);
  return 16;
}

// Needs room for 33 characters, the high half of each byte first: 0xA5 becomes "a5". Before
// Finalize the result is an empty string.
void MD5Context::GetHexDigest(char* out) const {
  if (!out) return;
  if (!finalized_) {
    out[0] = 0;
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest_[i] >> 4];
    out[2 * i + 1] = kHex[digest_[i] & 15];
  }
  out[32] = 0;
}

void RString::MD5Digest(u8* out16) const {
  MD5Context ctx;
  ctx.Update(GetText(), static_cast<u32>(GetLength()));
  ctx.Finalize();
  ctx.GetDigest(out16);
}

void RString::MD5Hex(char* out33) const {
  MD5Context ctx;
  ctx.Update(GetText(), static_cast<u32>(GetLength()));
  ctx.Finalize();
  ctx.GetHexDigest(out33);
}

// Numbers are hashed as their stored bytes, so the number 5 and the text "5" give different
// digests. Null, or a value without data, gives the digest of empty input.
void FieldValue::Md5(u8 digest[16]) const {
  i32 n;
  switch (type) {
    case kFvNull: n = 0; break;
    // The length field counts bits for this type, so GetLength supplies the byte count.
    case kFvBits: n = GetLength(); break;
    case kFvLong: n = 4; break;
    case kFvLong64:
    case kFvDouble: n = 8; break;
    default: n = length; break;
  }
  const u8* p = GetData();
  MD5Context ctx;
  if (p && n > 0) ctx.Update(p, static_cast<u32>(n));
  ctx.Finalize();
  ctx.GetDigest(digest);
}

}  // namespace lw::foundation
