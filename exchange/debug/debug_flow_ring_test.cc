// The debug object's flow ring and its "QEDB"/"FLRI" record.
#include "exchange/debug/debug_flow_ring.h"
#include "exchange/testing/exchange_test_access.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "exchange/testing/exchange_test_util.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

// The 110 fields of the "FLRI" record embedded in the ring's "QEDB".
std::vector<u32> RingFields(const DebugFlowRing& ring) {
  records::QornLibClient out;
  ring.Write(&out);
  EXPECT_EQ(testing_util::Tag(out), "QEDB");
  const auto embedded = testing_util::Embedded(out.GetTxBuffer(), out.GetTxLength());
  EXPECT_EQ(embedded.size(), 1u);
  std::vector<u32> values;
  if (embedded.empty()) return values;
  const auto& flri = embedded[0];
  EXPECT_EQ(std::string(flri.begin(), flri.begin() + 4), "FLRI");
  for (const auto& row : testing_util::Fields(flri.data(), static_cast<i32>(flri.size()))) {
    EXPECT_EQ(row.id, 110u);
    values.push_back(static_cast<u32>(std::stoul(row.text)));
  }
  return values;
}

TEST(DebugFlowRingTest, ListsEverySlotNewestFirst) {
  struct Case {
    u32 start;   // counter before the points
    u32 points;  // numbered 1..points
    u32 first;   // the first three fields expected
    u32 second;
    u32 third;
    u32 last;
  };
  const Case cases[] = {
      {0, 300, 300, 299, 298, 45},  // counter 300, slot 44 first
      {0, 3, 3, 2, 1, 0},           // empty slots are listed too (slot 0 and 4..255)
      {0, 0, 0, 0, 0, 0},
      // Past 2^32 the counter wraps: recording goes on, newest first still.
      {0xFFFFFFFFu - 10, 20, 20, 19, 18, 0},
      {0x7FFFFFFFu - 2, 300, 300, 299, 298, 45},  // and past 2^31 nothing freezes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "+" << c.points);
    auto ring = std::make_unique<DebugFlowRing>();
    lw::exchange::DebugFlowRingTestAccess::SetCounter(*ring, c.start);
    for (u32 i = 1; i <= c.points; ++i) ring->Record(i);
    const std::vector<u32> v = RingFields(*ring);
    ASSERT_EQ(v.size(), 256u);
    EXPECT_EQ(v[0], c.first);
    EXPECT_EQ(v[1], c.second);
    EXPECT_EQ(v[2], c.third);
    EXPECT_EQ(v[255], c.last);
  }
}

TEST(DebugFlowRingTest, KeepsTheThreadOfEachEntryAndRecordsOnlyWhileOn) {
  DebugFlowRing ring;
  ring.Record(998170206);
  auto s = std::make_unique<DebugFlowRing::Snapshot>();
  ring.Read(s.get());
  EXPECT_EQ(s->flow_points[1], 998170206u);
  EXPECT_EQ(s->threads[1], plat::CurrentThreadId());
  ring.set_flags(0);
  ring.Record(5);
  EXPECT_EQ(ring.counter(), 1u);
  ring.set_flags(DebugFlowRing::kFlagRecording);
  ring.Record(6);
  ring.Read(s.get());
  EXPECT_EQ(s->flow_points[2], 6u);
}

// Threads come and go while others record: every slot of the last 256 holds the point recorded under
// its counter value, whichever thread (or reused block) recorded it.
TEST(DebugFlowRingTest, PointsOfManyThreadsMergeInCounterOrder) {
  DebugFlowRing ring;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&ring] {
        for (int i = 0; i < 500; ++i) ring.Record(ring.counter() + 1000000);
      });
    }
    for (auto& t : threads) t.join();
  }
  ring.Record(7);  // this thread's own block
  auto s = std::make_unique<DebugFlowRing::Snapshot>();
  ring.Read(s.get());
  EXPECT_EQ(s->counter, 4u * 8 * 500 + 1);
  EXPECT_EQ(s->flow_points[s->counter & 255], 7u);
  for (u32 i = 0; i < 256; ++i) {
    if (i == (s->counter & 255)) continue;
    EXPECT_GE(s->flow_points[i], 1000000u) << i;  // every slot written by some thread
    EXPECT_NE(s->threads[i], 0u) << i;
  }
}

}  // namespace
}  // namespace lw::exchange
