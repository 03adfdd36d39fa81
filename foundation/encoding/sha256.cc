#include "foundation/encoding/sha256.h"

#include <atomic>
#include <cstring>

#include "foundation/encoding/ascii.h"
#include "foundation/encoding/sha256_blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lw::foundation {

const u32 kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// Compiles to one rotate instruction.
inline u32 Rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

inline u32 LoadBigEndian32(const u8* p) {
  return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
}

// One round. The eight working variables are not shifted along: the caller names them in a rotated order
// in each of eight consecutive rounds, so that only d and h are written. The majority is taken as
// ((a ^ b) & (b ^ c)) ^ b, with b ^ c carried over from the round before. With a rotate that overwrites its
// operand (plain x86-64), each sum of three rotations is taken as rotations of partial sums, one register
// and one instruction fewer; where the rotate has a separate destination (BMI2), the three rotations run
// side by side.
template <bool kSeparateRotate>
inline __attribute__((always_inline)) void Round(u32 a, u32 b, u32& d, u32 e, u32 f, u32 g, u32& h, u32 kw,
                                                  u32& bc) {
  u32 ab = a ^ b;
  u32 sigma1 = kSeparateRotate ? Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25) : Rotr(Rotr(Rotr(e, 14) ^ e, 5) ^ e, 6);
  u32 sigma0 = kSeparateRotate ? Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22) : Rotr(Rotr(Rotr(a, 9) ^ a, 11) ^ a, 2);
  u32 t1 = h + sigma1 + (g ^ (e & (f ^ g))) + kw;
  d += t1;
  h = t1 + sigma0 + ((ab & bc) ^ b);
  bc = ab;
}

// The compression function over whole blocks. The message schedule is kept as a window of its last 16
// words, renewed in place after every 16 rounds. Sixteen rounds are unrolled, so that every index into the
// window is a constant; the four passes over them stay a loop, which fits the processor's cache of decoded
// instructions where 64 unrolled rounds would not (and runs no slower for it).
// A block's working variables added into the state, as every form of the rounds ends a block.
inline __attribute__((always_inline)) void AddWorking(u32 state[8], u32 a, u32 b, u32 c, u32 d, u32 e, u32 f,
                                                      u32 g, u32 h) {
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

inline __attribute__((always_inline)) void BlocksBody(u32 state[8], const u8* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    u32 w[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian32(data + 4 * i);
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    u32 bc = b ^ c;  // carried from round to round: this round's a ^ b is the next round's b ^ c
#pragma GCC unroll 1
    for (int j = 0; j < 64; j += 16) {
      const u32* k = kSha256Round + j;
#pragma GCC unroll 2
      for (int i = 0; i < 16; i += 8) {
        Round<false>(a, b, d, e, f, g, h, k[i + 0] + w[i + 0], bc);
        Round<false>(h, a, c, d, e, f, g, k[i + 1] + w[i + 1], bc);
        Round<false>(g, h, b, c, d, e, f, k[i + 2] + w[i + 2], bc);
        Round<false>(f, g, a, b, c, d, e, k[i + 3] + w[i + 3], bc);
        Round<false>(e, f, h, a, b, c, d, k[i + 4] + w[i + 4], bc);
        Round<false>(d, e, g, h, a, b, c, k[i + 5] + w[i + 5], bc);
        Round<false>(c, d, f, g, h, a, b, k[i + 6] + w[i + 6], bc);
        Round<false>(b, c, e, f, g, h, a, k[i + 7] + w[i + 7], bc);
      }
      if (j == 48) break;
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        u32 x = w[(i + 1) & 15], y = w[(i + 14) & 15];
        w[i] += (Rotr(Rotr(y, 2) ^ y, 17) ^ (y >> 10)) + w[(i + 9) & 15] + (Rotr(Rotr(x, 11) ^ x, 7) ^ (x >> 3));
      }
    }
    AddWorking(state, a, b, c, d, e, f, g, h);
  }
}

#if defined(__x86_64__) || defined(__i386__)

// The vector form: the rounds stay scalar (they are one long chain of dependent steps), while the message
// schedules of two blocks at a time, one block in each 128-bit half of a vector, go through the vector
// unit beside them. The schedule of the next pair is computed a few words at a time between the rounds of
// the current pair, so that it fills the units the rounds leave idle instead of running on its own.
#define LW_SHA256_VECTOR __attribute__((target("avx2,bmi2")))
#define LW_SHA256_VECTOR_INLINE LW_SHA256_VECTOR inline __attribute__((always_inline))

LW_SHA256_VECTOR_INLINE __m256i RotrLanes(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

LW_SHA256_VECTOR_INLINE __m256i SmallSigma0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(RotrLanes(x, 7), RotrLanes(x, 18)), _mm256_srli_epi32(x, 3));
}

// The schedules of a pair of blocks as they are being made: the last sixteen words of each (x[0] the
// oldest four), and where the next four words go, round constants added, in wk[0] and wk[1].
struct PairSchedule {
  __m256i x[4];
  int t;
  u32 (*wk)[64];
};

// The first sixteen words: the blocks themselves, as big-endian words.
LW_SHA256_VECTOR_INLINE void StartSchedule(PairSchedule& s, const u8* p, const u8* q, u32 wk[2][64]) {
  const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  s.wk = wk;
  for (int i = 0; i < 4; ++i) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
    s.x[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), byte_swap);
    __m256i k = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * i)));
    __m256i sum = _mm256_add_epi32(s.x[i], k);
    _mm_store_si128(reinterpret_cast<__m128i*>(wk[0] + 4 * i), _mm256_castsi256_si128(sum));
    _mm_store_si128(reinterpret_cast<__m128i*>(wk[1] + 4 * i), _mm256_extracti128_si256(sum, 1));
  }
  s.t = 16;
}

// Words t..t+3 from the sixteen before them. The last two of the four need sigma1 of the first two, so
// sigma1 is taken twice, each time of two words: of words t-2 and t-1 for the low pair, then of the low
// pair just made for the high pair. Each of the two words is doubled into a 64-bit lane, where a 64-bit
// shift leaves the 32-bit rotation in the low half; a byte shuffle then moves the two low halves where they
// are added, and zeroes the rest.
LW_SHA256_VECTOR_INLINE __m256i SmallSigma1OfPair(__m256i doubled, __m256i gather) {
  __m256i r = _mm256_xor_si256(_mm256_srli_epi64(doubled, 17), _mm256_srli_epi64(doubled, 19));
  return _mm256_shuffle_epi8(_mm256_xor_si256(r, _mm256_srli_epi32(doubled, 10)), gather);
}

LW_SHA256_VECTOR_INLINE void ScheduleFour(PairSchedule& s) {
  const __m256i to_low_pair = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                               0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i to_high_pair = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11,  //
                                                -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11);
  __m256i n = _mm256_add_epi32(_mm256_add_epi32(s.x[0], SmallSigma0(_mm256_alignr_epi8(s.x[1], s.x[0], 4))),
                               _mm256_alignr_epi8(s.x[3], s.x[2], 4));
  n = _mm256_add_epi32(n, SmallSigma1OfPair(_mm256_shuffle_epi32(s.x[3], 0xFA), to_low_pair));
  n = _mm256_add_epi32(n, SmallSigma1OfPair(_mm256_shuffle_epi32(n, 0x50), to_high_pair));
  s.x[0] = s.x[1];
  s.x[1] = s.x[2];
  s.x[2] = s.x[3];
  s.x[3] = n;
  __m256i k = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Round + s.t)));
  __m256i sum = _mm256_add_epi32(n, k);
  _mm_store_si128(reinterpret_cast<__m128i*>(s.wk[0] + s.t), _mm256_castsi256_si128(sum));
  _mm_store_si128(reinterpret_cast<__m128i*>(s.wk[1] + s.t), _mm256_extracti128_si256(sum, 1));
  s.t += 4;
}

// The 64 rounds of one block over its schedule (round constants added); with `next`, eight words of that
// schedule are made after every eight rounds until it is complete. Eight rounds are unrolled, the eight
// passes over them a loop that fits the processor's cache of decoded instructions.
LW_SHA256_VECTOR_INLINE void RoundsOver(u32 state[8], const u32 wk[64], PairSchedule* next) {
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  u32 e = state[4], f = state[5], g = state[6], h = state[7];
  u32 bc = b ^ c;
#pragma GCC unroll 1
  for (int i = 0; i < 64; i += 8) {
    Round<true>(a, b, d, e, f, g, h, wk[i + 0], bc);
    Round<true>(h, a, c, d, e, f, g, wk[i + 1], bc);
    Round<true>(g, h, b, c, d, e, f, wk[i + 2], bc);
    Round<true>(f, g, a, b, c, d, e, wk[i + 3], bc);
    Round<true>(e, f, h, a, b, c, d, wk[i + 4], bc);
    Round<true>(d, e, g, h, a, b, c, wk[i + 5], bc);
    Round<true>(c, d, f, g, h, a, b, wk[i + 6], bc);
    Round<true>(b, c, e, f, g, h, a, wk[i + 7], bc);
    if (next != nullptr && i < 48) {
      ScheduleFour(*next);
      ScheduleFour(*next);
    }
  }
  AddWorking(state, a, b, c, d, e, f, g, h);
}

LW_SHA256_VECTOR_INLINE void CompleteSchedule(PairSchedule& s) {
  while (s.t < 64) ScheduleFour(s);
}

#endif

// The form in use; null until the first call chooses. A race between two first calls is harmless: both
// choose the same.
std::atomic<Sha256BlocksFn> g_blocks{nullptr};

Sha256BlocksFn ChooseBlocks() {
  if (Sha256ShaExtensionsAvailable()) return Sha256BlocksShaExtensions;
  if (Sha256VectorScheduleAvailable()) return Sha256BlocksVectorSchedule;
  return Sha256BlocksPortable;
}

}  // namespace

void Sha256BlocksPortable(u32 state[8], const u8* data, size_t blocks) { BlocksBody(state, data, blocks); }

#if defined(__x86_64__) || defined(__i386__)

// The compiler's CPU check also asks whether the system saves the vector registers across switches.
bool Sha256VectorScheduleAvailable() {
  __builtin_cpu_init();  // the check may run before the program's static constructors
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

LW_SHA256_VECTOR void Sha256BlocksVectorSchedule(u32 state[8], const u8* data, size_t blocks) {
  if (blocks == 0) return;
  alignas(32) u32 wk[2][2][64];  // two pairs of schedules: the one in the rounds, the next one being made
  PairSchedule pair;
  // A last odd block is paired with itself; the second schedule is then thrown away.
  StartSchedule(pair, data, blocks > 1 ? data + 64 : data, wk[0]);
  CompleteSchedule(pair);
  for (int cur = 0;; cur ^= 1) {
    if (blocks <= 2) {
      RoundsOver(state, wk[cur][0], nullptr);
      if (blocks == 2) RoundsOver(state, wk[cur][1], nullptr);
      return;
    }
    const u8* after = data + 128;
    PairSchedule next;
    StartSchedule(next, after, blocks > 3 ? after + 64 : after, wk[cur ^ 1]);
    RoundsOver(state, wk[cur][0], &next);
    RoundsOver(state, wk[cur][1], nullptr);
    data = after;
    blocks -= 2;
  }
}

#undef LW_SHA256_VECTOR_INLINE
#undef LW_SHA256_VECTOR

#else

bool Sha256VectorScheduleAvailable() { return false; }
void Sha256BlocksVectorSchedule(u32 state[8], const u8* data, size_t blocks) { BlocksBody(state, data, blocks); }

#endif

void Sha256Blocks(u32 state[8], const u8* data, size_t blocks) {
  Sha256BlocksFn fn = g_blocks.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    fn = ChooseBlocks();
    g_blocks.store(fn, std::memory_order_relaxed);
  }
  fn(state, data, blocks);
}

namespace testing {
void ForceSha256Blocks(Sha256BlocksFn fn) { g_blocks.store(fn, std::memory_order_relaxed); }
}  // namespace testing

namespace {

constexpr u32 kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

std::string ToHex(const u8* bytes, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(n) * 2, '0');
  for (int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

void HMAC_SHA256::Init() {
  processed_ = 0;
  buffered_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
  std::memcpy(state_, kInitial, sizeof state_);
}

void HMAC_SHA256::Transform(const u8* block) { Sha256Blocks(state_, block, 1); }

void HMAC_SHA256::Update(const u8* data, u32 length) {
  if (data == nullptr) return;
  if (buffered_ > 0) {
    u32 take = 64 - buffered_ < length ? 64 - buffered_ : length;
    std::memcpy(buffer_ + buffered_, data, take);
    buffered_ += take;
    data += take;
    length -= take;
    if (buffered_ < 64) return;
    Transform(buffer_);
    processed_ += 64;
    buffered_ = 0;
  }
  // Whole blocks straight from the caller's bytes, in one call: the vector form keeps its state in
  // registers across them.
  if (length >= 64) {
    u32 blocks = length / 64;
    Sha256Blocks(state_, data, blocks);
    processed_ += u64{blocks} * 64;
    data += u64{blocks} * 64;
    length -= blocks * 64;
  }
  std::memcpy(buffer_, data, length);
  buffered_ = length;
}

void HMAC_SHA256::FinalRaw(u8 out[32]) {
  u64 bits = (processed_ + buffered_) * 8;
  buffer_[buffered_++] = 0x80;
  if (buffered_ > 56) {
    std::memset(buffer_ + buffered_, 0, 64 - buffered_);
    Transform(buffer_);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, 56 - buffered_);
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<u8>(bits >> (56 - 8 * i));
  Transform(buffer_);
  buffered_ = 0;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<u8>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<u8>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<u8>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<u8>(state_[i]);
  }
}

std::string HMAC_SHA256::FinalHex() {
  u8 digest[32];
  FinalRaw(digest);
  return ToHex(digest, 32);
}

std::string HMAC_SHA256::HashHex(const u8* data, u32 length) {
  Init();
  Update(data, length);
  return FinalHex();
}

std::string HMAC_SHA256::HashHex(const char* text) {
  return HashHex(reinterpret_cast<const u8*>(text), text ? static_cast<u32>(std::strlen(text)) : 0);
}

void HMAC_SHA256::HmacRaw(const u8* data, u32 length, const u8 key[32], u8 out[32]) {
  u8 pad[64];
  u8 inner[32];
  HMAC_SHA256 h;
  for (int i = 0; i < 64; ++i) pad[i] = static_cast<u8>((i < 32 ? key[i] : 0) ^ 0x36);
  h.Update(pad, 64);
  h.Update(data, length);
  h.FinalRaw(inner);
  h.Init();
  for (int i = 0; i < 64; ++i) pad[i] = static_cast<u8>((i < 32 ? key[i] : 0) ^ 0x5c);
  h.Update(pad, 64);
  h.Update(inner, 32);
  h.FinalRaw(out);
}

std::string HMAC_SHA256::HmacHex(const u8* data, u32 length, const u8 key[32]) {
  u8 mac[32];
  HmacRaw(data, length, key, mac);
  return ToHex(mac, 32);
}

bool ParseHmacKeyHex(const char* text, u8 key[32]) {
  std::memset(key, 0, 32);
  if (text == nullptr) return false;
  size_t n = std::strlen(text);
  if (n < 2 || n > 65) return false;
  for (size_t i = 0; i < n; i += 2) {
    if (i == 64) return HexDigitValue(text[i]) >= 0;  // a 65th digit has no key byte left: it is ignored
    int hi = HexDigitValue(text[i]);
    if (hi < 0) return false;
    if (i + 1 == n) {
      key[i / 2] = static_cast<u8>(hi);  // an odd last digit stands alone
      break;
    }
    int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return false;
    key[i / 2] = static_cast<u8>(hi << 4 | lo);
  }
  return true;
}

std::string HmacSha256Hex(const u8* data, u32 length, const char* hex_key) {
  u8 key[32];
  if (!ParseHmacKeyHex(hex_key, key)) return std::string();
  u8 mac[32];
  HMAC_SHA256::HmacRaw(data, length, key, mac);
  return ToHex(mac, 32);
}

}  // namespace lw::foundation
