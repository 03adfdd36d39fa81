/*
 * Computes SipHash-2-4, a keyed 64-bit hash: each 8-byte word is absorbed with two rounds, and
 * four more finish. Load64 reads little-endian whatever the machine, so results are the same
 * everywhere.
 */
#include "platform/keyed_hash.h"

#include <cstring>

namespace plat {
namespace {

u64 Rotl(u64 x, int b) { return (x << b) | (x >> (64 - b)); }

u64 Load64(const u8* p) {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  u64 v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Absorb(u64 m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

u64 KeyedHash64(const u8 key[16], std::string_view data) {
  const u64 k0 = Load64(key), k1 = Load64(key + 8);
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const u8*>(data.data());
  const size_t n = data.size();
  size_t at = 0;
  for (; at + 8 <= n; at += 8) s.Absorb(Load64(p + at));
  u8 tail[8] = {};
  std::memcpy(tail, p + at, n - at);
  // A last word is absorbed even for empty data, with the length's low byte on top. For 13 bytes
  // it holds 5 data bytes, two zeros and 13.
  tail[7] = static_cast<u8>(n);
  s.Absorb(Load64(tail));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace plat
