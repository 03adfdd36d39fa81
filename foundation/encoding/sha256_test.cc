#include "foundation/encoding/sha256.h"

#include <gtest/gtest.h>

#include "foundation/encoding/sha256_blocks.h"
#include "foundation/testing/foundation_test_access.h"

#include <random>
#include <string>
#include <vector>

using namespace lw::foundation;

namespace {

const u8* Bytes(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }

TEST(Sha256Test, PublishedDigests) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  HMAC_SHA256 h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(h.HashHex(Bytes(c.message), static_cast<u32>(c.message.size())), c.digest);
  }
  EXPECT_EQ(h.HashHex("abc"), cases[0].digest);
}

TEST(Sha256Test, PiecewiseUpdatesMatchOneShot) {
  std::string msg;
  for (int i = 0; i < 1000; ++i) msg.push_back(static_cast<char>(i * 7 + 3));
  HMAC_SHA256 whole;
  std::string expected = whole.HashHex(Bytes(msg), static_cast<u32>(msg.size()));
  for (u32 piece : {1u, 55u, 56u, 63u, 64u, 65u, 128u}) {
    SCOPED_TRACE(piece);
    HMAC_SHA256 h;
    for (size_t at = 0; at < msg.size(); at += piece) {
      u32 n = static_cast<u32>(std::min<size_t>(piece, msg.size() - at));
      h.Update(Bytes(msg) + at, n);
    }
    EXPECT_EQ(h.processed() + h.buffered(), msg.size());
    EXPECT_EQ(h.FinalHex(), expected);
  }
}

// The padding boundary: 55 bytes fit one block with the length, 56 need a second block.
TEST(Sha256Test, PaddingBoundaries) {
  struct Case {
    size_t n;
    const char* digest;
  } cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  HMAC_SHA256 h;
  for (const Case& c : cases) {
    std::string msg(c.n, 'a');
    EXPECT_EQ(h.HashHex(Bytes(msg), static_cast<u32>(c.n)), c.digest) << c.n;
  }
}

// Keys shorter than 32 bytes are zero-padded by HMAC itself, so padding them to the 32-byte API gives the
// published result; the 131-byte keys of the remaining cases cannot be expressed.
TEST(HmacSha256Test, PublishedVectorsWithShortKeys) {
  struct Case {
    std::vector<u8> key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::vector<u8>(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<u8>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
  };
  HMAC_SHA256 h;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i + 1);
    u8 key[32] = {};
    std::copy(cases[i].key.begin(), cases[i].key.end(), key);
    EXPECT_EQ(h.HmacHex(Bytes(cases[i].data), static_cast<u32>(cases[i].data.size()), key), cases[i].mac);
  }
  u8 key[32] = {};
  std::fill(key, key + 20, 0x0c);
  std::string data = "Test With Truncation";
  EXPECT_EQ(h.HmacHex(Bytes(data), static_cast<u32>(data.size()), key).substr(0, 32),
            "a3b6167473100ee06e0c796c2955552b");
}

TEST(HmacSha256Test, HexKeyText) {
  std::string msg = "msg";
  std::string all32;
  for (int i = 0; i < 32; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", i);
    all32 += b;
  }
  // Every one of the 64 digits counts: the result is that of the raw key 00 01 .. 1f.
  EXPECT_EQ(HmacSha256Hex(Bytes(msg), 3, all32.c_str()),
            "3b57d42a96c7d6bbd3a8d21ccf7a9db575e32e1872b62c0a368840b47d8b38ef");
  EXPECT_EQ(HmacSha256Hex(Bytes(msg), 3, (all32 + "7").c_str()), HmacSha256Hex(Bytes(msg), 3, all32.c_str()));

  u8 key[32];
  ASSERT_TRUE(ParseHmacKeyHex("0b0", key));  // an odd last digit is a byte of its own
  EXPECT_EQ(key[0], 0x0b);
  EXPECT_EQ(key[1], 0x00);

  // Texts that would otherwise yield a silent all-zero or half-read key are refused.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "a", "zz", "0g", "0b 0b"}) {
    EXPECT_EQ(HmacSha256Hex(Bytes(msg), 3, bad), "") << (bad ? bad : "(null)");
  }
  EXPECT_EQ(HmacSha256Hex(Bytes(msg), 3, (all32 + "00").c_str()), "");
}

// One form of the block function, forced, gives the published digests, including those that cross the
// padding boundary and a long input fed in uneven pieces.
void ExpectPublishedDigests(Sha256BlocksFn fn) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  lw::foundation::testing::ForceSha256Blocks(fn);
  HMAC_SHA256 h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(h.HashHex(Bytes(c.message), static_cast<u32>(c.message.size())), c.digest);
    // Uneven pieces: some whole blocks pass straight through, some through the buffer.
    h.Init();
    for (size_t at = 0, piece = 1; at < c.message.size(); at += piece, piece = piece * 3 % 200 + 1) {
      h.Update(Bytes(c.message) + at, static_cast<u32>(std::min(piece, c.message.size() - at)));
    }
    EXPECT_EQ(h.FinalHex(), c.digest);
  }
  u8 key[32] = {};
  std::fill(key, key + 20, 0x0b);
  EXPECT_EQ(h.HmacHex(Bytes(std::string("Hi There")), 8, key),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  lw::foundation::testing::ForceSha256Blocks(nullptr);
}

TEST(Sha256Test, PortableBlockFormGivesThePublishedDigests) { ExpectPublishedDigests(Sha256BlocksPortable); }

// Runs only where the CPU has the SHA extensions (scripts/run-tests allows the skip by name).
TEST(Sha256Test, ShaExtensionsBlockFormGivesThePublishedDigests) {
  if (!Sha256ShaExtensionsAvailable()) GTEST_SKIP() << "this CPU has no SHA extensions";
  ExpectPublishedDigests(Sha256BlocksShaExtensions);
}

// Runs only where the CPU has AVX2 and BMI2 (scripts/run-tests allows the skip by name).
TEST(Sha256Test, VectorScheduleBlockFormGivesThePublishedDigests) {
  if (!Sha256VectorScheduleAvailable()) GTEST_SKIP() << "this CPU has no AVX2 and BMI2";
  ExpectPublishedDigests(Sha256BlocksVectorSchedule);
}

// The published digests of long inputs repeat one block, so a form that works on several blocks at once
// could mix them up unseen: every form this CPU can run must agree with the portable one on bytes that
// never repeat, from a state other than the initial one, at every block count that takes its own path
// through a form that pairs blocks (one, a pair, a pair and one, ...), at any alignment.
TEST(Sha256Test, EveryFormAgreesWithThePortableOneOnUnrepeatedBlocks) {
  std::vector<u8> data(64 * 301 + 1);
  std::mt19937 gen(61);
  for (u8& b : data) b = static_cast<u8>(gen());
  std::vector<Sha256BlocksFn> forms;
  if (Sha256VectorScheduleAvailable()) forms.push_back(Sha256BlocksVectorSchedule);
  if (Sha256ShaExtensionsAvailable()) forms.push_back(Sha256BlocksShaExtensions);
  for (size_t blocks : {0, 1, 2, 3, 4, 5, 6, 7, 300, 301}) {
    for (size_t offset : {0, 1}) {
      if (offset + blocks * 64 > data.size()) continue;
      u32 start[8];
      for (u32& w : start) w = static_cast<u32>(gen());
      u32 expected[8];
      std::copy(start, start + 8, expected);
      Sha256BlocksPortable(expected, data.data() + offset, blocks);
      for (size_t f = 0; f < forms.size(); ++f) {
        u32 got[8];
        std::copy(start, start + 8, got);
        forms[f](got, data.data() + offset, blocks);
        EXPECT_TRUE(std::equal(got, got + 8, expected)) << "form " << f << ", " << blocks << " blocks at +" << offset;
      }
    }
  }
}

}  // namespace
