// Record buffers through a ring: whole records in record mode 1, records rewrapped as "DATS" in mode 0.
#include "exchange/ring/ring_records.h"

#include <gtest/gtest.h>

#include "exchange/ring/ring_test_util.h"

namespace lw::exchange {
namespace {

using records::QornLibClient;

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
    u32 cursor = 0;
    ASSERT_EQ(ReadNextRecord(ring, &cursor, &got, 0), kReadDelivered);
    const std::vector<u8> sent_bytes = TxBytes(sent);
    const std::vector<u8> got_bytes = TxBytes(got);
    if (mode == 1) {
      EXPECT_EQ(got_bytes, sent_bytes);
    } else {
      ASSERT_EQ(got_bytes.size(), sent_bytes.size());
      EXPECT_EQ(std::string(got_bytes.begin(), got_bytes.begin() + 4), "DATS");
      EXPECT_TRUE(std::equal(got_bytes.begin() + 8, got_bytes.end(), sent_bytes.begin() + 8));
    }
    // Another reader's record: nothing delivered, an empty "DATS" in mode 0.
    AppendRecord(ring, sent, 9, nullptr);
    EXPECT_EQ(ReadNextRecord(ring, &cursor, &got, 8), kReadOtherKey);
    EXPECT_EQ(got.GetTxLength(), mode == 0 ? 8 : 0) << mode;
  }
}

}  // namespace
}  // namespace lw::exchange
