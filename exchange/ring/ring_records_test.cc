// Record buffers through a ring: whole records in record mode 1, records rewrapped as "DATS" in mode 0.
#include "exchange/ring/ring_records.h"

#include <gtest/gtest.h>

#include <string>

#include "exchange/ring/ring_test_util.h"

namespace lw::exchange {
namespace {

using records::QornLibClient;

// A copy, so the expected bytes outlive the buffer they came from and its next Clear.
std::vector<u8> TxBytes(const QornLibClient& c) {
  return std::vector<u8>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

TEST(RingRecords, WholeRecordsInModeOneAndDatsInModeZero) {
  for (u32 mode : {1u, 0u}) {
    testing::SharedRing shared(4096);
    shared.header()->record_mode = mode;
    Ring ring = shared.ring();
    QornLibClient sent;
    sent.StartRecord("QERQ");
    sent.AddLong(5, 0x12345678);
    sent.AddCString(6, "hello");
    u32 pos = 0;
    ASSERT_EQ(AppendRecord(ring, sent, 0, &pos), 1);

    QornLibClient got;
    // The first record of a fresh ring lies at position 0. The same cursor then carries on to the
    // second record below.
    u32 cursor = 0;
    ASSERT_EQ(ReadNextRecord(ring, &cursor, &got, 0), kReadDelivered);
    const std::vector<u8> sent_bytes = TxBytes(sent);
    const std::vector<u8> got_bytes = TxBytes(got);
    if (mode == 1) {
      EXPECT_EQ(got_bytes, sent_bytes);
    } else {
      // Mode 0 takes 8 bytes off and puts 8 back, so the size matches although the tag differs.
      // The length word, bytes 4 to 7, is not compared.
      ASSERT_EQ(got_bytes.size(), sent_bytes.size());
      EXPECT_EQ(std::string(got_bytes.begin(), got_bytes.begin() + 4), "DATS");
      EXPECT_TRUE(std::equal(got_bytes.begin() + 8, got_bytes.end(), sent_bytes.begin() + 8));
    }
    // Another reader's record: nothing delivered, an empty "DATS" in mode 0.
    AppendRecord(ring, sent, 9, nullptr);
    EXPECT_EQ(ReadNextRecord(ring, &cursor, &got, 8), kReadOtherKey);
    // Only the "DATS" header remains in mode 0, and nothing in mode 1. As `got` still held the
    // first record, this also shows that a record for another key clears the buffer.
    EXPECT_EQ(got.GetTxLength(), mode == 0 ? 8 : 0) << mode;
  }
}

TEST(RingRecords, CollectEmbedsTheSelectedRecordsNewestFirst) {
  testing::SharedRing shared(4096);
  Ring ring = shared.ring();
  std::vector<std::vector<u8>> sent;
  for (const char* tag : {"QERQ", "QERP", "QERQ"}) {
    QornLibClient r;
    r.StartRecord(tag);
    // The index in field 5 makes the two "QERQ" records differ, so a wrong order can't pass
    // unseen.
    r.AddLong(5, static_cast<i32>(sent.size()));
    ASSERT_EQ(AppendRecord(ring, r, 0, nullptr), 1);
    sent.push_back(TxBytes(r));
  }
  // `head`, its length word, then '+' and each record.
  auto embedded = [](const std::vector<std::vector<u8>>& records, const char* head) {
    std::string want(head, 4);
    want.append(4, '\0');
    for (const auto& r : records) want += '+' + std::string(r.begin(), r.end());
    const u32 n = static_cast<u32>(want.size());
    // The length word is little-endian and counts the 8 header bytes too: one embedded record of
    // 20 bytes gives 8 + 1 + 20 = 29, stored as 29, 0, 0, 0.
    for (int i = 0; i < 4; ++i) want[4 + i] = static_cast<char>(n >> (8 * i));
    return want;
  };
  auto text = [](const std::vector<u8>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  QornLibClient out;
  // The result is one more than the number embedded: two "QERQ" records give 3, and excluding that
  // tag leaves the "QERP" one, giving 2. Reusing `out` checks that each call starts from a cleared
  // buffer.
  EXPECT_EQ(CollectRecords(ring, TagWord("QERQ"), false, &out), 3);
  EXPECT_EQ(text(TxBytes(out)), embedded({sent[2], sent[0]}, "ARAY"));
  EXPECT_EQ(CollectRecords(ring, TagWord("QERQ"), true, &out), 2);
  EXPECT_EQ(text(TxBytes(out)), embedded({sent[1]}, "ARAY"));

  QornLibClient all;
  // CollectAll adds to an open record, so the test starts one with a tag of its own and expects
  // that tag in front.
  all.StartRecord("LIST");
  CollectAll(ring, &all);
  EXPECT_EQ(text(TxBytes(all)), embedded({sent[2], sent[1], sent[0]}, "LIST"));
}

TEST(RingRecords, SelfTestOnAPrivateRingHolds) {
  // Many laps of a 128-byte ring, each append collected back as the newest record, then keyed reads.
  EXPECT_TRUE(internal::ExerciseRounds(20000));
  // A mode other than 1 returns at once; mode 1 would run three million rounds here.
  EXPECT_EQ(Exercise(0), 0);
}

}  // namespace
}  // namespace lw::exchange
