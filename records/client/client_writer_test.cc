// The transmit side on its own: the bytes its writers leave, the sticky write fault, and the inline block
// it shares with the reply side.
#include "records/client/client_writer.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/fake_clock.h"
#include "records/codec/record_memory.h"
#include "records/testing/records_test_access.h"

using namespace lw::records;

namespace {

class ClientWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { lw::records::testing::FailNextAllocations(0); }
  void TearDown() override {
    lw::records::testing::FailNextAllocations(0);
    writer_.Release();
  }
  std::vector<u8> Written() const {
    return std::vector<u8>(writer_.GetTxBuffer(), writer_.GetTxBuffer() + writer_.GetTxLength());
  }
  plat::test_support::FakeClock clock_;  // heap retries cost no time
  ClientWriter writer_;
};

TEST_F(ClientWriterTest, LengthWordsFollowEveryWriteInsideASubRecord) {
  writer_.StartRecord("DATS");
  writer_.AddLong(1, 7);
  writer_.OpenSubRecord("SUBR");
  writer_.AddByte(2, 9);
  const std::vector<u8> want = {'D', 'A', 'T', 'S', 26, 0, 0, 0,  // record: 8 + 6 + 12
                                'E', 1,   7,   0,   0,  0,        // field 1 = 7
                                '+', 'S', 'U', 'B', 'R', 11, 0, 0, 0,  // sub-record: 8 + 3
                                'B', 2,   9};
  EXPECT_EQ(Written(), want);
  // Closed, later fields count into the record only.
  writer_.CloseSubRecord();
  writer_.AddNull(3);
  EXPECT_EQ(writer_.GetTxRecordLength(), 28);
  EXPECT_EQ(writer_.GetTxBuffer()[19], 11);  // the sub-record's length word is left alone
}

TEST_F(ClientWriterTest, TextsTakeTheOneByteLengthUpTo127BytesUnderANarrowNumber) {
  struct Case {
    u32 id;
    i32 length;
    std::vector<u8> head;  // what comes before the text's bytes
  };
  const Case cases[] = {
      {7, 0, {'t', 7, 0}},
      {7, 16, {'t', 7, 16}},
      {7, 17, {'t', 7, 17}},
      {7, 127, {'t', 7, 127}},
      {7, 128, {'s', 7, 128, 0, 0, 0}},
      {300, 20, {'t' | 0x80, 0x2C, 1, 0, 0, 20}},
  };
  for (const Case& c : cases) {
    writer_.Clear();
    writer_.SetCompactText(1);
    writer_.StartRecord("TEXT");
    std::vector<u8> text(static_cast<size_t>(c.length));
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<u8>('a' + i % 26);
    writer_.AddString(c.id, text.data(), c.length);
    std::vector<u8> want = {'T', 'E', 'X', 'T', 0, 0, 0, 0};
    want.insert(want.end(), c.head.begin(), c.head.end());
    want.insert(want.end(), text.begin(), text.end());
    want[4] = static_cast<u8>(want.size());
    EXPECT_EQ(Written(), want) << "field " << c.id << ", " << c.length << " bytes";
  }
}

TEST_F(ClientWriterTest, AFailedGrowthStopsEveryWriterUntilClear) {
  writer_.StartRecord("DATS");
  const std::vector<u8> big(1000, 'x');
  lw::records::testing::FailNextAllocations(100);
  writer_.AddString(1, big.data(), 1000);
  EXPECT_EQ(writer_.GetWriteFault(), ClientWriter::kFaultBuffer);
  EXPECT_EQ(writer_.GetTxLength(), 8);
  lw::records::testing::FailNextAllocations(0);
  writer_.AddLong(2, 1);  // there would be room, but the record is already cut short
  EXPECT_EQ(writer_.GetTxLength(), 8);

  writer_.Clear();
  EXPECT_EQ(writer_.GetWriteFault(), 0u);
  writer_.StartRecord("DATS");
  writer_.AddString(1, big.data(), 1000);
  EXPECT_EQ(writer_.GetTxRecordLength(), 8 + 6 + 1000);
}

TEST_F(ClientWriterTest, TheInlineBlockIsNeverHandedOutTwice) {
  // Held by the reply side: even a tiny record goes to a heap block, and buffers stay on the heap.
  writer_.SetReplyHoldsInline(true);
  writer_.StartRecord("DATS");
  EXPECT_FALSE(writer_.TxIsInline());
  EXPECT_TRUE(writer_.HeapBuffers());
  EXPECT_FALSE(writer_.InlineFreeForReply());

  // Free: the transmit buffer takes it, and the reply side may not.
  ClientWriter fresh;
  fresh.StartRecord("DATS");
  EXPECT_TRUE(fresh.TxIsInline());
  EXPECT_FALSE(fresh.InlineFreeForReply());
  fresh.Release();
}

TEST_F(ClientWriterTest, ExternalFlagOnTheInlineBlockForgetsTheBuffer) {
  writer_.StartRecord("DATS");
  ASSERT_TRUE(writer_.TxIsInline());
  EXPECT_TRUE(writer_.SetBufferFlags(ClientWriter::kBufferExternal));
  EXPECT_EQ(writer_.GetTxBuffer(), nullptr);
  EXPECT_EQ(writer_.GetTxLength(), 0);
  // Once flagged, a second call has nothing of its own to forget.
  EXPECT_FALSE(writer_.SetBufferFlags(ClientWriter::kBufferExternal));

  ClientWriter heap;
  const std::vector<u8> big(1000, 'x');
  heap.StartRecord("DATS");
  heap.AddString(1, big.data(), 1000);
  EXPECT_FALSE(heap.SetBufferFlags(ClientWriter::kBufferExternal));  // a heap block is kept ...
  EXPECT_EQ(heap.GetTxRecordLength(), 8 + 6 + 1000);
  u8* block = heap.GetTxBuffer();
  heap.Release();  // ... and is now the caller's to free (ASan: a double free otherwise)
  wire::Free(block);
}

TEST_F(ClientWriterTest, ResetMembersKeepsOnlyTheCompactTextSetting) {
  writer_.SetCompactText(0);
  writer_.SetPlainNames(1);
  writer_.SetDuplicateCheck(1);
  writer_.StartRecord("DATS");
  writer_.ResetMembers();  // the inline block needs no freeing
  EXPECT_EQ(writer_.GetTxBuffer(), nullptr);
  EXPECT_EQ(writer_.GetCompactText(), 0);
  EXPECT_EQ(writer_.GetPlainNames(), 0);
  EXPECT_EQ(writer_.GetDuplicateCheck(), 0u);
  EXPECT_TRUE(writer_.InlineFreeForReply());
}

}  // namespace
