/*
 * Checks the frame wrapper and its inverse against fixed bytes, over round trips and on refused
 * input, then the key holder by itself. Scrambling takes its salt from the process clock, so the
 * frame tests run under a fake clock that reads one global; the scrambling helper sets that global
 * before each call. Both helpers build a fresh client per call, so only the salt carries over
 * between frames.
 */
#include "records/tools/scrambled_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <vector>

#include "platform/testing/fake_clock.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;
using rectest::Hex;

u32 g_salt = 0;

// A clock whose tick count is g_salt and whose random numbers are zero: the frames' salt is g_salt.
class SaltClock final : public plat::test_support::FakeClock {
 public:
  // Milliseconds to nanoseconds; widening to 64 bits first matters, as 65535 * 1000000 overflows
  // 32 bits.
  u64 MonotonicNs() override { return u64{g_salt} * 1000000u; }
  void RandomBytes(std::span<u8> out) override { std::fill(out.begin(), out.end(), u8{0}); }
};

class ScrambledFrame : public ::testing::Test {
 protected:
  SaltClock clock_;
};

// The result is read back through the client, not from the local copy, because growing the
// transmit buffer may move it. Salts must stay below 0x10000, since only the low 16 bits reach the
// frame.
std::vector<u8> Scramble(const std::vector<u8>& record, u32 salt, const std::vector<u8>& key, u32 kind = 5) {
  g_salt = salt;
  QornLibClient c;
  std::vector<u8> copy = record;
  c.AttachTxBuffer(copy.data(), static_cast<i32>(copy.size()), 1);
  ScrambleFrame(c, kind, key.data(), static_cast<i32>(key.size()));
  return rectest::TxBytes(c);
}

TEST_F(ScrambledFrame, GoldenFrames) {
  // 14 bytes, so the frame is 26 (0x1A) and the payload 10: the tag, then bytes 8 to 13. With salt
  // 3 the payload starts at its fourth byte, 'S' (0x53), which key byte 1 turns into 0x54.
  const auto record = Bytes("'DATS' 0E 00 00 00 45 01 01 00 00 00");
  struct Case {
    u32 salt;
    std::vector<u8> key;
    const char* frame;
  } cases[] = {
      // Salt 0: no rotation, the key from its first byte.
      {0, {1, 2}, "'SCRB' 1A 00 00 00 05 00 00 00 00 00 00 00 45 43 55 55 46 03 02 02 01 02"},
      // Salt n - 4: no rotation again, the key from (n - 4) mod 3 = 1.
      {10, {1, 2, 3}, "'SCRB' 1A 00 00 00 05 00 0A 00 00 00 00 00 46 44 55 55 48 02 03 03 01 02"},
      // Salt 3, a key of one byte: rotated by 3, every byte shifted alike.
      {3, {1}, "'SCRB' 1A 00 00 00 05 00 03 00 00 00 00 00 54 46 02 02 01 01 01 45 42 55"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.salt);
    EXPECT_EQ(Hex(Bytes(k.frame)), Hex(Scramble(record, k.salt, k.key)));
  }
}

std::vector<u8> Unscramble(const std::vector<u8>& frame, const std::vector<u8>& key, i32* result) {
  QornLibClient c;
  // An old reply is loaded first, so that success must replace it and a refusal can be seen to
  // leave it.
  const auto stale = Bytes("'OLDR' 0E 00 00 00 45 01 01 00 00 00");
  c.SetReply(stale.data(), static_cast<i32>(stale.size()));
  *result = UnscrambleFrame(c, frame.data(), static_cast<i32>(frame.size()), key.data(), static_cast<i32>(key.size()));
  return std::vector<u8>(c.GetRxBuffer(), c.GetRxBuffer() + c.GetRxLength());
}

TEST_F(ScrambledFrame, RoundTripsOverEverySalt) {
  const auto record = Bytes("'DATS' 15 00 00 00 45 01 01 00 00 00 74 02 04 'abcd'");
  // Large key bytes make the sums wrap: 0x44 + 0xFF is stored as 0x43, and subtracting must
  // restore 0x44.
  const std::vector<u8> key = {0xFF, 0x10, 0x80};
  for (u32 salt = 0; salt <= 0xFFFF; ++salt) {
    auto frame = Scramble(record, salt, key);
    ASSERT_EQ(record.size() + 12, frame.size());
    i32 result = 0;
    auto back = Unscramble(frame, key, &result);
    ASSERT_EQ(1, result);
    ASSERT_EQ(record, back) << "salt " << salt;
  }
}

TEST_F(ScrambledFrame, RoundTripsRandomRecordsAndKeys) {
  std::mt19937 rng(7);
  // 8 is the smallest record accepted: its payload is the tag alone.
  for (size_t n : {8u, 9u, 100u, 4096u, 1u << 20}) {
    std::vector<u8> record(n);
    for (auto& b : record) b = static_cast<u8>(rng());
    std::memcpy(record.data(), "RAND", 4);
    // The length word must be true, because unscrambling rebuilds it from the frame's size.
    u32 word = static_cast<u32>(n);
    std::memcpy(record.data() + 4, &word, 4);
    std::vector<u8> key(1 + rng() % 64);
    for (auto& b : key) b = static_cast<u8>(rng());
    SCOPED_TRACE(n);
    auto frame = Scramble(record, rng() & 0xFFFF, key);
    i32 result = 0;
    EXPECT_EQ(record, Unscramble(frame, key, &result));
    EXPECT_EQ(1, result);
  }
}

TEST_F(ScrambledFrame, MalformedFramesAndEmptyKeysAreRefused) {
  const auto good = Scramble(Bytes("'DATS' 0E 00 00 00 45 01 01 00 00 00"), 9, {1, 2});
  auto wrongTag = good;
  wrongTag[0] = 'X';
  auto wrongLength = good;
  wrongLength[4] += 1;
  // The length word matches the 19 bytes (0x13), so only the minimum of 20 refuses this frame.
  const std::vector<u8> shortFrame = Bytes("'SCRB' 13 00 00 00 05 00 00 00 00 00 00 00 01 02 03");
  const std::vector<u8> headerOnly = Bytes("'SCRB' 10 00 00 00 05 00 09 00 00 00 00 00");
  struct Case {
    const char* name;
    std::vector<u8> frame;
    std::vector<u8> key;
  } cases[] = {
      {"wrong tag", wrongTag, {1, 2}},
      {"length word differs", wrongLength, {1, 2}},
      {"shorter than a header and a tag", shortFrame, {1, 2}},
      {"header only", headerOnly, {1, 2}},
      {"empty key", good, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Exact-size copies: a read past the frame is outside its block.
    std::vector<u8> frame = k.frame;
    i32 result = -1;
    auto reply = Unscramble(frame, k.key, &result);
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, std::memcmp(reply.data(), "OLDR", 4));
  }
}

TEST_F(ScrambledFrame, ShortRecordsOrNoKeyLeaveTheBuffer) {
  const auto record = Bytes("'DATS' 0E 00 00 00 45 01 01 00 00 00");
  EXPECT_EQ(record, Scramble(record, 1, {}));
  const auto tiny = Bytes("'DA' 00");
  EXPECT_EQ(tiny, Scramble(tiny, 1, {1}));
}

TEST(KeyBlob, KeepsACopyAndReplacesIt) {
  QornLibKeyBlob blob;
  u8 key[3] = {1, 2, 3};
  blob.Set(7, key, 3);
  // Changing the source afterwards shows that the blob holds its own copy.
  key[0] = 9;
  EXPECT_EQ(7u, blob.GetKind());
  ASSERT_EQ(3, blob.GetLength());
  EXPECT_EQ(1, blob.GetData()[0]);
  blob.Set(8, nullptr, 0);
  EXPECT_EQ(nullptr, blob.GetData());
  EXPECT_EQ(0, blob.GetLength());
  // The first blob is already empty, so this one runs the destructor while a copy is still owned.
  auto* heap = new QornLibKeyBlob;
  heap->Set(1, key, 3);
  delete heap;
}

}  // namespace
