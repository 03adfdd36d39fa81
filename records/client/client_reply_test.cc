// The reply side with the transmit side as its home: borrowing the inline block, replies that replace
// one another while rows may still borrow them, growth failures reported to the caller, and the
// remembered sub-record walk checked against the bytes it was made on.
#include "records/client/client_reply.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "records/client/qorn_lib_client.h"
#include "records/testing/records_test_access.h"

using namespace lw::records;

namespace {

class ClientReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { lw::records::testing::FailNextAllocations(0); }
  void TearDown() override {
    lw::records::testing::FailNextAllocations(0);
    reply_.Clear();
    reply_.Release(home_);
    home_.Release();
  }
  ClientWriter home_;
  ClientReply reply_;
};

TEST_F(ClientReplyTest, TheInlineBlockGoesToWhicheverSideAsksFirst) {
  ASSERT_TRUE(reply_.Grow(16, home_));
  EXPECT_TRUE(reply_.StartsAt(home_.InlineBlock()));
  home_.StartRecord("DATS");  // the block is taken: the request goes to the heap
  EXPECT_FALSE(home_.TxIsInline());
  EXPECT_NE(home_.GetTxBuffer(), reply_.GetRxStart());

  ClientWriter writerFirst;
  ClientReply replySecond;
  writerFirst.StartRecord("DATS");
  ASSERT_TRUE(replySecond.Grow(16, writerFirst));
  EXPECT_FALSE(replySecond.StartsAt(writerFirst.InlineBlock()));
  EXPECT_TRUE(writerFirst.HeapBuffers());
  replySecond.Release(writerFirst);
  writerFirst.Release();
}

TEST_F(ClientReplyTest, AForgottenReplyGivesTheInlineBlockBack) {
  ASSERT_TRUE(reply_.Grow(16, home_));
  ASSERT_TRUE(reply_.StartsAt(home_.InlineBlock()));
  // The buffers are declared somebody else's: both sides forget theirs, nothing is freed.
  ASSERT_TRUE(home_.SetBufferFlags(ClientWriter::kBufferExternal));
  reply_.Forget(home_);
  EXPECT_EQ(reply_.GetRxStart(), nullptr);
  home_.StartRecord("DATS");
  EXPECT_TRUE(home_.TxIsInline());
}

TEST_F(ClientReplyTest, AReplacedReplyStaysReadableUntilClear) {
  u8* first = reply_.NewBuffer(8, home_);
  ASSERT_NE(first, nullptr);
  std::memcpy(first, "DATS\x08\0\0\0", 8);
  u8* second = reply_.NewBuffer(8, home_);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(std::memcmp(first, "DATS", 4), 0);  // ASan: still owned, not freed
  EXPECT_EQ(reply_.GetRxLength(), 8);
}

TEST_F(ClientReplyTest, GrowthFailuresLeaveTheReplyAsItWas) {
  const u8 head[] = {'D', 'A', 'T', 'S', 12, 0, 0, 0};
  ASSERT_EQ(reply_.Append(lw::records::MakeByteRange(head, head + 8), home_), 1);

  lw::records::testing::FailNextAllocations(100);
  u8* lost = reply_.NewBuffer(4096, home_);
  EXPECT_EQ(lost, nullptr);
  EXPECT_EQ(reply_.GetRxLength(), 0);  // emptied, the buffer kept

  bool failed = false;
  EXPECT_EQ(reply_.Room(4096, 0, home_, &failed), nullptr);
  EXPECT_TRUE(failed);
  std::vector<u8> block(4096, 0);
  EXPECT_EQ(reply_.Append(lw::records::MakeByteRange(block.data(), block.data() + block.size()), home_), -1);
  lw::records::testing::FailNextAllocations(0);

  failed = false;
  EXPECT_EQ(reply_.Room(0, 0, home_, &failed), nullptr);  // no room asked for: no failure either
  EXPECT_FALSE(failed);
  EXPECT_EQ(reply_.Append({}, home_), 0);
}

TEST_F(ClientReplyTest, ARememberedSubRecordWalkNeverOutlivesItsBytes) {
  // Three "ITEM" records embedded in a "DATS" record.
  QornLibClient source;
  source.StartRecord("DATS");
  for (u8 i = 0; i < 3; ++i) {
    source.OpenSubRecord("ITEM");
    source.AddByte(1, i);
    source.CloseSubRecord();
  }
  std::vector<u8> bytes(source.GetTxBuffer(), source.GetTxBuffer() + source.GetTxLength());
  const ByteRange fields = MakeByteRange(bytes.data() + 8, bytes.data() + bytes.size());

  ByteRange found;
  ASSERT_TRUE(reply_.FindSubRecord(fields, "ITEM", 2, &found));
  EXPECT_EQ(found.data()[10], 2);  // 8-byte header, then 'B', 1, value
  EXPECT_EQ(reply_.GetSubRecordHit(2), 2);

  // The same place now holds other records: the remembered hit must not be trusted.
  std::memcpy(bytes.data() + 8 + 2 * 12 + 1, "OTHR", 4);
  EXPECT_FALSE(reply_.FindSubRecord(fields, "ITEM", 2, &found));
  ASSERT_TRUE(reply_.FindSubRecord(fields, "ITEM", 1, &found));
  EXPECT_EQ(found.data()[10], 1);
  EXPECT_FALSE(reply_.FindSubRecord(fields, "ITEM", 3, &found));
  EXPECT_EQ(reply_.GetSubRecordHit(1), 0);
}

}  // namespace
