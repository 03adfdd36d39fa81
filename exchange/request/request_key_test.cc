#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "exchange/request/query_exchange_request.h"
#include "exchange/request/request_memory.h"

namespace lw::exchange {
namespace {

// FNV-1a over the address's 32 bytes, byte after byte, as servers of every build compute a request's key
// (a hash of 0 is taken as 1).
u32 ReferenceKey(const ExchangeAddress& a) {
  u8 bytes[sizeof a.words];
  std::memcpy(bytes, a.words, sizeof bytes);
  u32 h = 2166136261u;
  for (const u8 b : bytes) h = (h ^ b) * 16777619u;
  return h == 0 ? 1 : h;
}

ExchangeAddress Address(std::initializer_list<u32> words) {
  ExchangeAddress a{};
  std::copy(words.begin(), words.end(), a.words);
  return a;
}

// Peers compare keys they compute apart: the values are pinned, not only equal to the reference.
TEST(RequestKeyTest, KeysAreThoseEveryPeerComputes) {
  const struct {
    ExchangeAddress address;
    u32 key;
  } cases[] = {
      {Address({0, 0, 0, 0, 0, 0, 0, 0}), 0x0b2ae445u},
      {Address({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}), 0x5b517625u},
      {Address({1, 2, 3, 4, 5, 6, 7, 8}), 0x9a4dca4du},
      {Address({0x01020304, 0x05060708, 0x090a0b0c, 0x0d0e0f10, 0x11121314, 0x15161718, 0x191a1b1c, 0x1d1e1f20}),
       0xfc981005u},
      {Address({7, 12345, 678, 0xdeadbeef, 42, 0x80000000, 0x7f7f7f7f, 0x00ff00ff}), 0xee06ddb7u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestKey(c.address), c.key) << std::hex << c.address.words[0];
    EXPECT_EQ(ReferenceKey(c.address), c.key);
  }
}

TEST(RequestKeyTest, KeysAndSteeredKeysMatchTheBytewiseHash) {
  std::mt19937 random(20261218);
  for (int i = 0; i < 20000; ++i) {
    ExchangeAddress a;
    for (u32& w : a.words) w = static_cast<u32>(random());
    // Sparse bytes too: a hash that lost a byte's carry into the next would show on them.
    if (i % 4 == 0) {
      for (u32& w : a.words) w &= 0x01800180u;
    }
    ASSERT_EQ(RequestKey(a), ReferenceKey(a)) << i;
    const u32 want = static_cast<u32>(random());
    const u32 steered = internal::SteerKeyBitsKeyed(&a, want);
    ASSERT_EQ(steered, ReferenceKey(a)) << i;
    ASSERT_EQ(steered % 32, want % 32) << i;
  }
}

// A process steers addresses of a few templates (its billboards' words and its own id) that differ in
// the sequence, the header's token and the last byte: the hash over the fixed parts of the first
// templates is kept, and it must give every key the bytewise hash gives, for the kept templates, for
// templates beyond them, and alternating between them. (The kept hashes are the process's: run on its
// own, as every test is, this test finds their slots free.)
TEST(RequestKeyTest, SteeredKeysOfRecurringTemplatesMatchTheBytewiseHash) {
  std::mt19937 random(20261219);
  std::vector<ExchangeAddress> templates(7);
  for (ExchangeAddress& t : templates) {
    for (u32& w : t.words) w = static_cast<u32>(random());
  }
  templates[1].words[7] = templates[0].words[7] ^ 0xFF000000u;  // differs only in the steered byte
  templates[2] = templates[0];
  templates[2].words[6] ^= 0x00010000u;  // in the second fixed run only
  templates[3] = templates[0];
  templates[3].words[1] ^= 0x80u;  // in the first fixed run only
  for (int i = 0; i < 20000; ++i) {
    ExchangeAddress a = templates[static_cast<size_t>(i < 4000 ? i % 2 : i % templates.size())];
    a.words[0] = static_cast<u32>(random());
    a.words[4] = static_cast<u32>(random());
    if (i % 3 == 0) a.words[7] ^= static_cast<u32>(random()) & 0xFF000000u;
    const u32 want = static_cast<u32>(random());
    const u32 steered = internal::SteerKeyBitsKeyed(&a, want);
    ASSERT_EQ(steered, ReferenceKey(a)) << i;
    ASSERT_EQ(steered % 32, want % 32) << i;
  }
}

}  // namespace
}  // namespace lw::exchange
