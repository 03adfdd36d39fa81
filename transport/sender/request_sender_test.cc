// The request sender against a test transact that records each call and can hold it on a latch: the
// request each constructor builds, the result and error block of a failed transact, the queue's workers
// (one, then three when slot 8 fills), a full queue sending on the caller's thread, self-deleting
// senders, the race of a worker ending while a request is queued, and the wait for the ring to drain.
#include "transport/sender/request_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/request/reply_parts.h"
#include "exchange/ring/ring_records.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/poll_until.h"
#include "transport/sender/wait_requests_done.h"
#include "transport/testing/transport_test_access.h"

namespace lw::transport {
namespace {

using exchange::testing_util::FieldRow;
using exchange::testing_util::Fields;

std::atomic<bool> g_hold{false};
std::atomic<i32> g_calls{0};
std::atomic<i32> g_held{0};
thread_local bool t_transacted = false;  // this thread ran a transact
thread_local bool t_never_held = false;  // this thread's transacts pass the latch
std::atomic<i32> g_result{1};

i32 TestTransact(records::QornLibClient* c, records::QornLibErrorBlock* status, records::QornLibRequestAddress*) {
  t_transacted = true;
  if (g_hold.load() && !t_never_held) {
    ++g_held;
    plat::test_support::PollUntil([] { return !g_hold.load(); }, std::chrono::seconds(20));
    --g_held;
  }
  records::QornLibClient answer;
  answer.StartRecord(g_result.load() != 0 ? "ANSW" : "QERR");
  answer.AddCString(20, "answer");
  c->SetReply(answer.GetTxBuffer(), answer.GetTxLength());
  if (g_result.load() == 0 && status != nullptr) status->SetLogicalError(4);
  ++g_calls;
  return g_result.load();
}

bool WaitFor(const std::function<bool()>& done, u32 ms = 20000) {
  return plat::test_support::PollUntil(done, std::chrono::milliseconds(ms));
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetSenderTransact(TestTransact);
    g_hold = false;
    g_calls = 0;
    g_result = 1;
    testing::SetSenderQueueSettings({20, 5});
  }
  void TearDown() override {
    g_hold = false;
    EXPECT_TRUE(WaitFor([] { return ActiveSenderWorkers() == 0 && QueuedSenders() == 0; }));
    testing::SetSenderQueueSettings(SenderQueueSettings());
    testing::SetSenderTransact(nullptr);
  }
};

TEST_F(SenderTest, ConstructorTable) {
  u8 bytes[3] = {1, 2, 3};
  RequestField e{7, 'E', 42, nullptr, 0}, s{9, 's', 0, bytes, 3}, other{9, 'x', 5, bytes, 3}, none{0, 'E', 5, nullptr, 0};
  auto rows = [](RequestSender& r) { return Fields(*r.request()); };
  RequestSender buck(nullptr, "op.name");
  EXPECT_EQ(rows(buck), (std::vector<FieldRow>{{3, "", "op.name", 0}}));
  RequestSender dati(nullptr, "DATI", "tbl");
  EXPECT_EQ(rows(dati), (std::vector<FieldRow>{{8, "", "tbl", 0}}));
  RequestSender tagged(nullptr, "STEP", "x");
  EXPECT_EQ(rows(tagged), (std::vector<FieldRow>{{3, "", "x", 0}}));
  RequestSender with_e(nullptr, "op", e);
  EXPECT_EQ(rows(with_e), (std::vector<FieldRow>{{3, "", "op", 0}, {7, "", "42", 0}}));
  RequestSender with_s(nullptr, "DATI", "t", s);
  ASSERT_EQ(rows(with_s).size(), 2u);
  EXPECT_EQ(rows(with_s)[1].id, 9u);
  RequestSender with_other(nullptr, "op", other), with_none(nullptr, "op", none);
  EXPECT_EQ(rows(with_other).size(), 1u);
  EXPECT_EQ(rows(with_none).size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buck.request()->GetTxBuffer()), 4), "BUCK");

  // Made for an incoming request: its environment goes with the new one.
  exchange::QueryExchangeRequestDesc desc(5, "forced");
  RequestSender for_desc(&desc, "op");
  EXPECT_EQ(for_desc.request()->GetEnvironment(), 5u);
  RequestSender copy(nullptr, *tagged.request());
  EXPECT_EQ(copy.request()->GetTxLength(), tagged.request()->GetTxLength());
  EXPECT_EQ(0, std::memcmp(copy.request()->GetTxBuffer(), tagged.request()->GetTxBuffer(), tagged.request()->GetTxLength()));
}

TEST_F(SenderTest, SendSyncKeepsAFailedTransactsResultAndItsAnswer) {
  g_result = 0;
  RequestSender s(nullptr, "op");
  records::QornLibClient reply;
  EXPECT_EQ(s.SendSync(&reply), 1);
  EXPECT_EQ(s.transact_result(), 0);
  EXPECT_EQ(s.error_block().LogicalError, 4);
  ASSERT_GE(reply.GetTxLength(), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.GetTxBuffer()), 4), "QERR");
  g_result = 1;
  EXPECT_EQ(s.SendSync(&reply), 1);
  EXPECT_EQ(s.transact_result(), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.GetTxBuffer()), 4), "ANSW");
}

TEST_F(SenderTest, WorkersStartOneThenThreeAndAFullQueueSendsOnTheCallersThread) {
  g_hold = true;
  std::vector<RequestSender*> senders;
  auto queue = [&] {
    auto* s = new RequestSender(nullptr, "op");
    senders.push_back(s);
    return s->Send(nullptr, RequestSender::kAlsoAsync | RequestSender::kSelfDelete);  // flags 6
  };
  EXPECT_EQ(queue(), 2);
  EXPECT_EQ(ActiveSenderWorkers(), 1);
  ASSERT_TRUE(WaitFor([] { return g_held.load() == 1; }));  // the worker took it and is held
  for (int i = 0; i < 8; ++i) EXPECT_EQ(queue(), 2);  // slots 0-7
  EXPECT_EQ(ActiveSenderWorkers(), 1);
  EXPECT_EQ(queue(), 2);  // slot 8
  EXPECT_EQ(ActiveSenderWorkers(), 3);
  ASSERT_TRUE(WaitFor([] { return g_held.load() == 3; }));
  // Fill every free slot; the next send goes on this thread. The workers stay held until it has gone,
  // so none can free a slot first; the latch lets this thread's own transact through.
  while (QueuedSenders() < kSenderQueueSlots) ASSERT_EQ(queue(), 2);
  EXPECT_EQ(ActiveSenderWorkers(), 3);
  RequestSender sync(nullptr, "op");
  records::QornLibClient reply;
  t_transacted = false;
  t_never_held = true;
  EXPECT_EQ(sync.Send(&reply, RequestSender::kAlsoAsync), 1);
  t_never_held = false;
  g_hold = false;
  EXPECT_TRUE(t_transacted);
  EXPECT_GE(reply.GetTxLength(), 8);
  // Every queued sender is sent and deletes itself (the sanitizer build sees leaks and double frees).
  const i32 queued = static_cast<i32>(senders.size());
  EXPECT_TRUE(WaitFor([&] { return g_calls.load() == queued + 1; }));
}

TEST_F(SenderTest, ServeOneSendsAQueuedSenderOnTheCallersThread) {
  EXPECT_EQ(RequestSender::ServeOne(), 0);
  g_hold = true;
  auto* first = new RequestSender(nullptr, "op");
  ASSERT_EQ(first->Send(nullptr, RequestSender::kAsync | RequestSender::kSelfDelete), 2);
  ASSERT_TRUE(WaitFor([] { return g_held.load() == 1; }));
  auto* second = new RequestSender(nullptr, "op");
  records::QornLibClient reply;
  ASSERT_EQ(second->Send(&reply, RequestSender::kAsync), 2);
  g_hold = false;
  // The worker may be quicker; either way the second is sent exactly once.
  t_transacted = false;
  const i32 served = RequestSender::ServeOne();
  EXPECT_TRUE(WaitFor([] { return g_calls.load() == 2; }));
  EXPECT_EQ(t_transacted, served == 1);
  EXPECT_GE(reply.GetTxLength(), 8);
  delete second;
}

// Workers with an idle budget of one pass end all the time; a request queued as one decides to end must
// still be sent, every round. The queue lock is waited for one millisecond only: a round whose sender
// could not have it in time (a worker descheduled while holding it, on a loaded machine) is sent on
// this thread instead, as it would be in use, and shows nothing about stranding.
TEST_F(SenderTest, NoRequestIsStrandedByAWorkerThatEnds) {
  testing::SetSenderQueueSettings({1, 1});
  int queued = 0;
  for (int round = 0; round < 1000; ++round) {
    auto* s = new RequestSender(nullptr, "op");
    const i32 sent = s->Send(nullptr, RequestSender::kAsync | RequestSender::kSelfDelete);
    ASSERT_TRUE(sent == 1 || sent == 2) << "round " << round << ": " << sent;
    queued += sent == 2 ? 1 : 0;
    ASSERT_TRUE(WaitFor([&] { return g_calls.load() == round + 1; })) << "round " << round;
  }
  EXPECT_GT(queued, 0);
}

class WaitDoneTest : public exchange::testing::BillboardTest {};

TEST_F(WaitDoneTest, OneLookThenAtMostOneSecondAndAtOnceWhenAllAreDone) {
  auto b = Published();
  ASSERT_NE(b->mall(), nullptr) << log_;
  exchange::Ring ring = b->mall()->RequestRing();
  // Records other tests' processes cannot touch: this test's own mall instance.
  records::QornLibClient env;
  env.StartRecord("QERQ");
  env.AddLong(1, 1);
  u32 pos = 0;
  ASSERT_EQ(exchange::AppendRecord(ring, env, 0, &pos), 1);
  {
    plat::test_support::FakeClock clock;
    EXPECT_EQ(WaitRequestsDone(b.get(), 0), 1);
    EXPECT_EQ(clock.SleepCount(), 1u);
    clock.ClearSleeps();
    EXPECT_EQ(WaitRequestsDone(b.get(), 3), 1);
    EXPECT_EQ(clock.SleepCount(), 4u);
    ASSERT_EQ(ring.SwapTag(pos, exchange::TagWord("QERQ"), exchange::TagWord("QERD"), false), 1);
    clock.ClearSleeps();
    EXPECT_EQ(WaitRequestsDone(b.get(), 5), 0);
    EXPECT_EQ(clock.SleepCount(), 0u);
    EXPECT_EQ(WaitRequestsDone(b.get(), -1), 0);
    EXPECT_EQ(WaitRequestsDone(nullptr, 5), 0);
  }
  b.reset();
  exchange::testing_util::SegmentCleanup({}).TearDown();
}

}  // namespace
}  // namespace lw::transport
