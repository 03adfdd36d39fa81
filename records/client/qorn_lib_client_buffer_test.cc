#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/fake_clock.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_column_def.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/record_memory.h"
#include "records/testing/records_test_access.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lw::records::testing::FailNextAllocations(0);
  }
  void TearDown() override {
    lw::records::testing::FailNextAllocations(0);
  }
  plat::test_support::FakeClock clock_;  // retries cost no time
};

TEST_F(BufferTest, FreshClientHasNothing) {
  QornLibClient c;
  EXPECT_EQ(c.GetTxWritePos(), nullptr);
  EXPECT_EQ(c.GetTxLength(), 0);
  EXPECT_EQ(c.GetTxRecordLength(), 0);
  EXPECT_EQ(c.GetRxBuffer(), nullptr);
  EXPECT_EQ(c.GetRxLength(), 0);
  EXPECT_EQ(c.GetRxFields(), nullptr);
  EXPECT_EQ(c.GetRxFieldsLength(), 0);
  EXPECT_EQ(c.GetCompactText(), 1);
  EXPECT_EQ(c.IsFirstReplySetEmpty(), 1);
}

TEST_F(BufferTest, GrowthFollowsTheCapacityRules) {
  // First small record: the inline buffer, no heap block.
  {
    QornLibClient c;
    lw::records::testing::ResetAllocationCount();
    c.StartRecord("DATS");
    EXPECT_TRUE(c.TxIsInline());
    EXPECT_EQ(c.GetTxCapacity(), 400);
    EXPECT_EQ(lw::records::testing::AllocationCount(), 0);
    // The first write needing 400 bytes or more moves to a heap block of need + 8192.
    std::vector<u8> big(500, 'x');
    c.AddString(1, big.data(), 500);
    i32 need = 8 + 6 + 500;
    EXPECT_FALSE(c.TxIsInline());
    EXPECT_EQ(c.GetTxCapacity(), need + 8192);
    EXPECT_EQ(c.GetBufferFlags() & QornLibClient::kBufferHeap, QornLibClient::kBufferHeap);
  }
  // With the inline buffer taken by the reply, a small transmit buffer is exactly what is needed.
  {
    QornLibClient c;
    ASSERT_TRUE(c.GrowRx(100));
    EXPECT_TRUE(c.RxIsInline());
    c.StartRecord("DATS");
    EXPECT_FALSE(c.TxIsInline());
    EXPECT_EQ(c.GetTxCapacity(), 8);
  }
}

TEST_F(BufferTest, CopyingAttachRefillsTheBlockItHas) {
  // A client refilled record after record (a server's copy of each request) copies into its block.
  auto record = [](u32 n, u8 fill) {
    std::vector<u8> r(n, fill);
    std::memcpy(r.data(), "DATS", 4);
    std::memcpy(r.data() + 4, &n, 4);
    return r;
  };
  for (const u32 first : {200u, 3000u}) {
    SCOPED_TRACE(first);
    QornLibClient c;
    const std::vector<u8> large = record(first, 'a');
    c.AttachTxBuffer(const_cast<u8*>(large.data()), static_cast<i32>(first), 1);
    u8* const block = c.GetTxBuffer();
    lw::records::testing::ResetAllocationCount();
    for (const std::vector<u8>& r : {record(first / 2, 'b'), record(first, 'c'), record(first - 1, 'd')}) {
      c.AttachTxBuffer(const_cast<u8*>(r.data()), static_cast<i32>(r.size()), 1);
      EXPECT_EQ(c.GetTxBuffer(), block);
      EXPECT_EQ(rectest::TxBytes(c), r);
      EXPECT_EQ(c.GetTxRecordLength(), static_cast<i32>(r.size()));
    }
    EXPECT_EQ(lw::records::testing::AllocationCount(), 0);
    // Writing on extends the copied record like any written one.
    c.AddLong(2, 9);
    EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 4), first - 1 + 6);
  }
}

TEST_F(BufferTest, HeapGrowthAddsHalfTheCapacity) {
  struct Row {
    i32 capacity;
    i64 slack;
  } rows[] = {{100000, 50000}, {40000000, 13100000}, {600, 8192}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.capacity);
    QornLibClient c;
    ASSERT_TRUE(c.GrowTx(r.capacity, 0));
    ASSERT_EQ(c.GetTxCapacity(), r.capacity);
    c.StartRecord("DATS");  // 8 bytes used
    i32 n = r.capacity;     // need = capacity + 8: overflows
    ASSERT_TRUE(c.GrowTx(n, 1));
    EXPECT_EQ(c.GetTxCapacity(), static_cast<i64>(n) + 8 + r.slack);
    // The record moved with the buffer.
    EXPECT_EQ(std::memcmp(c.GetTxBuffer(), "DATS\x08\0\0\0", 8), 0);
    EXPECT_EQ(c.GetTxRecordLength(), 8);
  }
}

TEST_F(BufferTest, ExternalBufferIsCopiedOutOnFirstWriteAndNeverFreed) {
  // A record with room behind it: the client still moves to a buffer of its own before writing.
  std::vector<u8> external = rectest::Bytes("'DATS' 0E 00 00 00 45 03 01 00 00 00");
  external.resize(4096, 0xEE);
  std::vector<u8> original = external;
  {
    QornLibClient c;
    c.AttachTxBuffer(external.data(), 14, 0);
    EXPECT_NE(c.GetBufferFlags() & QornLibClient::kBufferExternal, 0u);
    EXPECT_EQ(c.GetTxRecordLength(), 14);
    c.AddLong(4, 2);
    EXPECT_EQ(c.GetBufferFlags() & QornLibClient::kBufferExternal, 0u);
    EXPECT_NE(c.GetTxBuffer(), external.data());
    EXPECT_EQ(rectest::Hex(rectest::TxBytes(c)),
              rectest::Hex(rectest::Bytes("'DATS' 14 00 00 00 45 03 01 00 00 00 45 04 02 00 00 00")));
    c.Clear();
  }
  // Neither the write nor Clear nor the destructor touched the external block (ASan checks the free).
  EXPECT_EQ(external, original);
}

TEST_F(BufferTest, AllocationFailureIsStickyAndSafe) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 7);
  std::vector<u8> before = rectest::TxBytes(c);
  // Every try of the move to the heap fails: the client keeps its record and writes nothing more.
  lw::records::testing::FailNextAllocations(12);
  std::vector<u8> big(1000, 'x');
  c.AddString(2, big.data(), 1000);
  EXPECT_NE(c.GetWriteFault() & QornLibClient::kFaultBuffer, 0u);
  lw::records::testing::FailNextAllocations(0);
  c.AddLong(3, 9);
  c.AddString(4, big.data(), 1000);
  c.StartRecord("MORE");
  EXPECT_EQ(rectest::TxBytes(c), before);
  // Clear drops the incomplete record; the client can be used again.
  c.Clear();
  c.StartRecord("DATS");
  c.AddString(2, big.data(), 1000);
  EXPECT_EQ(c.GetWriteFault(), 0u);
  EXPECT_EQ(c.GetTxRecordLength(), 8 + 6 + 1000);
}

// A reservation ahead of the writes is only a hint: refused (too large, or no memory) it leaves neither
// a fault nor a changed record, and the writes that follow grow the buffer as usual.
TEST_F(BufferTest, ReservationAheadThatFailsLeavesNoFault) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 7);
  std::vector<u8> before = rectest::TxBytes(c);
  EXPECT_FALSE(c.ReserveTxAhead(0x7FFFFFF0));
  lw::records::testing::FailNextAllocations(12);
  EXPECT_FALSE(c.ReserveTxAhead(1 << 20));
  lw::records::testing::FailNextAllocations(0);
  EXPECT_EQ(c.GetWriteFault(), 0u);
  EXPECT_EQ(rectest::TxBytes(c), before);
  std::vector<u8> big(1000, 'x');
  c.AddString(2, big.data(), 1000);
  EXPECT_EQ(c.GetTxRecordLength(), 8 + 6 + 6 + 1000);

  ASSERT_TRUE(c.ReserveTxAhead(1 << 20));
  EXPECT_GE(c.GetTxCapacity() - c.GetTxLength(), 1 << 20);
  EXPECT_EQ(c.GetTxRecordLength(), 8 + 6 + 6 + 1000);
}

TEST_F(BufferTest, HeapGrowthRetriesElevenTimes) {
  QornLibClient c;
  std::vector<u8> big(1000, 'x');
  c.StartRecord("DATS");
  c.AddString(1, big.data(), 1000);  // now on the heap
  ASSERT_NE(c.GetBufferFlags() & QornLibClient::kBufferHeap, 0u);
  // 11 failures are ridden out by the retries; the 12th try succeeds.
  lw::records::testing::FailNextAllocations(11);
  std::vector<u8> bigger(20000, 'y');
  c.AddString(2, bigger.data(), 20000);
  EXPECT_EQ(c.GetWriteFault(), 0u);
  EXPECT_EQ(c.GetTxRecordLength(), 8 + 1006 + 20006);
  // 12 failures exhaust them.
  lw::records::testing::FailNextAllocations(12);
  std::vector<u8> huge(200000, 'z');
  c.AddString(3, huge.data(), 200000);
  EXPECT_NE(c.GetWriteFault() & QornLibClient::kFaultBuffer, 0u);
  EXPECT_EQ(c.GetTxRecordLength(), 8 + 1006 + 20006);
}

TEST_F(BufferTest, SetReplyInstallsACopyOrEmptiesTheReply) {
  QornLibClient c;
  const u8 five[5] = {1, 2, 3, 4, 5};
  c.SetReply(five, 5);
  ASSERT_EQ(c.GetRxLength(), 5);
  EXPECT_EQ(std::memcmp(c.GetRxBuffer(), five, 5), 0);
  EXPECT_NE(c.GetRxBuffer(), five);
  // A second reply replaces the first (the first stays alive for borrowers until Clear).
  const u8 rec[] = {'D', 'A', 'T', 'S', 14, 0, 0, 0, 'E', 3, 1, 0, 0, 0};
  c.SetReply(rec, sizeof rec);
  EXPECT_EQ(c.GetRxLength(), 14);
  EXPECT_EQ(c.GetRxFieldsLength(), 6);
  i32 len = 0;
  const u8* d = c.FindRxField(3, &len);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(QornLibClient::FieldToLong(d, len, 'E'), 1);
  c.SetReply(rec, 0);
  EXPECT_EQ(c.GetRxLength(), 0);
  EXPECT_NE(c.GetRxBuffer(), nullptr);
}

TEST_F(BufferTest, GrowRxAppendsBehindTheReceivedBytes) {
  QornLibClient c;
  const u8 rec[] = {'D', 'A', 'T', 'S', 8, 0, 0, 0};
  c.SetReply(rec, 8);
  ASSERT_TRUE(c.GrowRx(2000));
  EXPECT_EQ(c.GetRxLength(), 8);
  EXPECT_EQ(c.GetRxCapacity(), 8 + 2000 + 1024);
  EXPECT_EQ(std::memcmp(c.GetRxBuffer(), rec, 8), 0);
}

TEST_F(BufferTest, ClearKeepsBuffersAndReleasesEverythingElse) {
  QornLibClient c;
  std::vector<u8> big(1000, 'x');
  c.StartRecord("DATS");
  c.AddString(1, big.data(), 1000);
  u8* tx = c.GetTxBuffer();
  i32 cap = c.GetTxCapacity();
  // Reply sets in slots 0 and 3 (slots 1, 2 empty), a column chain and an owned reply object.
  for (i32 slot : {0, 3}) {
    auto* set = new QornLibReplySet();
    set->SetData(nullptr, 0, false);
    c.SetReplySet(slot, set);
  }
  ASSERT_EQ(c.GetReplySetCount(), 4);
  c.AppendColumnDef(new QornLibColumnDef());
  c.AttachOwnedReply(new QornLibClient());
  c.SetTransportFlags(1);
  c.Clear();
  EXPECT_EQ(c.GetReplySetCount(), 0);
  EXPECT_EQ(c.GetReplySet(0), nullptr);
  EXPECT_EQ(c.GetReplySet(3), nullptr);
  EXPECT_EQ(c.GetColumnDefs(), nullptr);
  EXPECT_EQ(c.GetOwnedReply(), nullptr);
  EXPECT_EQ(c.GetTransportFlags(), 0u);
  EXPECT_EQ(c.GetTxBuffer(), tx);
  EXPECT_EQ(c.GetTxCapacity(), cap);
  EXPECT_EQ(c.GetTxLength(), 0);
}

TEST_F(BufferTest, StoringWhatTheClientAlreadyOwnsKeepsIt) {
  // ASan turns a second owner, or a release of what the caller kept, into a failure.
  QornLibClient c;
  auto* set = new QornLibReplySet();
  c.SetReplySet(2, set);
  c.SetReplySet(2, set);
  ASSERT_EQ(c.GetReplySet(2), set);
  EXPECT_EQ(set->IsEmpty(), 1);
  c.SetReplySet(2, new QornLibReplySet());  // the first set goes
  EXPECT_NE(c.GetReplySet(2), set);

  auto* reply = new QornLibClient();
  c.AttachOwnedReply(reply);
  c.AttachOwnedReply(reply);
  ASSERT_EQ(c.GetOwnedReply(), reply);
  reply->StartRecord("DATS");
  EXPECT_EQ(reply->GetTxRecordLength(), 8);

  // A negative index takes nothing: the set stays the caller's.
  auto* kept = new QornLibReplySet();
  c.SetReplySet(-1, kept);
  EXPECT_EQ(c.GetReplySetCount(), 3);
  delete kept;
}

TEST_F(BufferTest, ResetMembersForgetsWithoutFreeing) {
  QornLibClient c;
  std::vector<u8> big(1000, 'x');
  c.StartRecord("DATS");
  c.AddString(1, big.data(), 1000);
  u8* tx = c.GetTxBuffer();
  const u8 rec[] = {'D', 'A', 'T', 'S', 8, 0, 0, 0};
  c.SetReply(rec, 8);
  u8* replaced = c.GetRxBuffer();
  c.SetReply(rec, 8);
  u8* rx = c.GetRxBuffer();
  auto* set = new QornLibReplySet();
  c.SetReplySet(1, set);
  auto* column = new QornLibColumnDef();
  column->SetName("Name", -1);
  c.AppendColumnDef(column);
  auto* reply = new QornLibClient();
  c.AttachOwnedReply(reply);
  c.SetCompactText(0);

  c.ResetMembers();
  EXPECT_EQ(c.GetTxBuffer(), nullptr);
  EXPECT_EQ(c.GetRxBuffer(), nullptr);
  EXPECT_EQ(c.GetReplySetCount(), 0);
  EXPECT_EQ(c.GetColumnDefs(), nullptr);
  EXPECT_EQ(c.GetOwnedReply(), nullptr);
  EXPECT_EQ(c.GetBufferFlags(), 0u);
  EXPECT_EQ(c.GetCompactText(), 0);

  // Everything the client held is still alive and now the caller's to release.
  EXPECT_EQ(set->IsEmpty(), 1);
  EXPECT_STREQ(column->GetName(), "Name");
  reply->StartRecord("DATS");
  EXPECT_EQ(std::memcmp(replaced, rec, 8), 0);
  EXPECT_EQ(std::memcmp(rx, rec, 8), 0);
  EXPECT_EQ(tx[0], 'D');
  delete set;
  delete column;
  delete reply;
  wire::Free(replaced);
  wire::Free(rx);
  wire::Free(tx);
  // The client starts over as a fresh one.
  c.StartRecord("DATS");
  EXPECT_TRUE(c.TxIsInline());
}

TEST_F(BufferTest, GetReplySetIsNullAtAndBeyondTheCount) {
  QornLibClient c;
  c.SetReplySet(0, new QornLibReplySet());
  EXPECT_NE(c.GetReplySet(0), nullptr);
  EXPECT_EQ(c.GetReplySet(1), nullptr);
  EXPECT_EQ(c.GetReplySet(-1), nullptr);
}

TEST_F(BufferTest, ConstructorsTakeEnvironmentAndIdentity) {
  std::vector<u8> identity(400, 0);
  for (i32 i = 0; i < 36; ++i) identity[8 + i] = static_cast<u8>(i + 1);
  lw::foundation::StoreU32(identity.data() + 372, 77);
  QornLibClient a(identity.data(), nullptr);
  EXPECT_EQ(a.GetEnvironment(), 77u);
  EXPECT_EQ(std::memcmp(a.GetIdentity(), identity.data() + 8, 36), 0);

  QornLibClient request;
  request.StartRecord("DATS");
  request.AddLong(107, 12);
  u8 id[40];
  for (i32 i = 0; i < 40; ++i) id[i] = static_cast<u8>(200 + i);
  request.AddString(110, id, 40);
  QornLibClient b(nullptr, &request);
  EXPECT_EQ(b.GetEnvironment(), 12u);
  EXPECT_EQ(std::memcmp(b.GetIdentity(), id, 36), 0);

  // Later sources overwrite earlier ones.
  u32 env = 5;
  QornLibClient d(&env, identity.data(), &request);
  EXPECT_EQ(d.GetEnvironment(), 12u);
  QornLibClient e(&env, nullptr, nullptr);
  EXPECT_EQ(e.GetEnvironment(), 5u);
}

}  // namespace
