// Transact over the exchange road with the exchange's own request objects: a client of a process with a
// published billboard gets the reply of a server in another process, and "QERR" when the request ring
// refuses the request, or when no server takes it by the exchange's own deadline; a billboard that is not
// the process's is never followed.
#include "transport/exchange_request_road.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/request_test_util.h"
#include "exchange/request/side_files.h"
#include "exchange/testing/exchange_test_util.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/client_binding.h"
#include "transport/client_transact.h"
#include "transport/pipe_reply.h"

namespace lw::transport {
namespace {

using exchange::testing::kBoundMs;

::testing::Environment* const kExchangeRequestRoadCleanup =
    ::testing::AddGlobalTestEnvironment(new exchange::testing_util::SegmentCleanup({}));

class ExchangeRequestRoadTest : public exchange::testing::BillboardTest {
 protected:
  void TearDown() override {
    exchange::SetExchangeSpoolFolder("");
    exchange::testing_util::SegmentCleanup({}).TearDown();
    BillboardTest::TearDown();
  }
  exchange::testing_util::TempFolder temp_;
};

std::string ReplyOf(records::QornLibClient& c) {
  const u8* rx = c.GetRxBuffer();
  return rx ? std::string(reinterpret_cast<const char*>(rx), c.GetRxLength()) : "";
}

TEST_F(ExchangeRequestRoadTest, TransactGoesThroughTheMall) {
  ASSERT_EQ(SetExchangeRoad(nullptr), nullptr) << "no stand-in registered";
  auto billboard = Published();
  ASSERT_NE(billboard->mall(), nullptr) << log_;
  ASSERT_EQ(exchange::QueryExchangeBillboard::GetProcessBillboard(), billboard.get());
  const u32 start = billboard->mall()->RequestRing().WritePos();
  const exchange::MallOptions options = options_;
  const pid_t server = exchange::testing::Fork([options, start] {
    std::unique_ptr<exchange::Mall> mall = exchange::Mall::Open(options);
    if (!mall) return 50;
    u32 cursor = start;
    u32 pos = 0;
    std::vector<u8> env;
    if (!exchange::testing::TakeRequest(*mall, &cursor, &pos, &env)) return 10;
    records::QornLibClient r;
    exchange::testing::StartReply(&r, exchange::testing::AddressOf(env));
    records::QornLibClient side;
    side.StartRecord("SIDE");
    side.AddCString(1, "beside the answer");
    r.AddString(211, side.GetTxBuffer(), side.GetTxLength());
    r.OpenSubRecord("ANSW");
    r.AddCString(2, "answered");
    r.CloseSubRecord();
    exchange::testing::PostReply(*mall, r, exchange::testing::AddressOf(env));
    mall->RequestRing().SwapTag(pos, exchange::TagWord("QERS"), exchange::TagWord("QERD"), false);
    return 0;
  });

  records::QornLibClient c;
  c.StartRecord("BUCK");
  c.AddCString(3, "bucket");
  BindBillboard(c, billboard.get());
  records::QornLibRequestAddress a{};
  a.timeoutMs = kBoundMs;
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_EQ(ReplyOf(c).substr(0, 4), "ANSW");
  EXPECT_NE(ReplyOf(c).find("answered"), std::string::npos);
  // The server's side reply reaches the client as its second reply object, which the client's Clear frees.
  records::QornLibClient* owned = c.GetOwnedReply();
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(ReplyOf(*owned).substr(0, 4), "SIDE");
  EXPECT_NE(ReplyOf(*owned).find("beside the answer"), std::string::npos);
  EXPECT_EQ(exchange::testing::WaitChild(server, kBoundMs), 0);
  c.Clear();
  EXPECT_EQ(c.GetOwnedReply(), nullptr);

  // A record the ring refuses (no side file can be made, and it is too large to embed): "QERR".
  exchange::SetExchangeSpoolFolder(temp_.File("not-a-folder/spool"));
  std::ofstream(temp_.File("not-a-folder")) << "x";
  std::vector<u8> big(13u << 20, 'b');
  records::QornLibClient d;
  d.StartRecord("BIGR");
  d.AddString(1, big.data(), static_cast<i32>(big.size()));
  BindBillboard(d, billboard.get());
  EXPECT_EQ(Transact(&d, nullptr, nullptr), 1);
  EXPECT_TRUE(IsQerrReply(&d));
  billboard.reset();
}

// A client bound to no host, in a process whose billboard is published but which no server serves,
// gets "QERR" with the reason once the exchange's own deadline has passed, with no time-out of its own.
// The client runs in a child, so that a wait without end fails the test instead of holding it.
TEST_F(ExchangeRequestRoadTest, ARequestNoServerTakesEndsWithQerrAtTheExchangesDeadline) {
  ASSERT_EQ(SetExchangeRoad(nullptr), nullptr) << "no stand-in registered";
  const exchange::MallOptions options = options_;
  const pid_t client = exchange::testing::Fork([options] {
    int code = 0;
    {
      auto billboard = exchange::QueryExchangeBillboard::Create();
      billboard->SetMallOptions(options);
      billboard->Publish(0, nullptr, 0, 0);
      if (billboard->mall() == nullptr) return 10;
      if (exchange::QueryExchangeBillboard::GetProcessBillboard() != billboard.get()) return 11;
      exchange::RequestSettings s = exchange::GetRequestSettings();
      s.unserved_wait_ms = 100;
      exchange::SetRequestSettings(s);
      records::QornLibClient c;
      c.StartRecord("BUCK");
      c.AddCString(3, "nobody.serves");
      BindBillboard(c, billboard.get());
      records::QornLibErrorBlock status;
      if (Transact(&c, &status, nullptr) != 1) {
        code = 20;
      } else if (!IsQerrReply(&c)) {
        code = 21;
      } else if (ReplyOf(c).find("No server took the request") == std::string::npos) {
        code = 22;
      }
    }
    exchange::testing::RemoveOwnSlotTable();
    return code;
  });
  EXPECT_EQ(exchange::testing::WaitChild(client, kBoundMs), 0);
  exchange::testing::RemoveObjectsOf(client);
}

// The road keeps a request object a thread; a request made while the thread's other one is in flight (a
// nested request) gets an object of its own, and the kept one serves again once given back.
TEST_F(ExchangeRequestRoadTest, ARequestMadeWhileAnotherIsInFlightHasAnObjectOfItsOwn) {
  auto billboard = Published();
  ASSERT_NE(billboard->mall(), nullptr) << log_;
  ExchangeRequest* outer = BuiltInExchangeRoad()->Acquire(billboard.get());
  ExchangeRequest* nested = BuiltInExchangeRoad()->Acquire(billboard.get());
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(nested, nullptr);
  EXPECT_NE(outer, nested);
  EXPECT_NE(outer->Buffer(), nested->Buffer());
  nested->Release();
  outer->Release();
  ExchangeRequest* next = BuiltInExchangeRoad()->Acquire(billboard.get());
  EXPECT_EQ(next, outer);
  ASSERT_NE(next, nullptr);
  next->Release();
  billboard.reset();
}

TEST_F(ExchangeRequestRoadTest, ABillboardThatIsNotTheProcessesIsNotFollowed) {
  u64 fake = 0;
  EXPECT_EQ(BuiltInExchangeRoad()->Acquire(reinterpret_cast<exchange::QueryExchangeBillboard*>(&fake)), nullptr);
  EXPECT_EQ(BuiltInExchangeRoad()->Acquire(nullptr), nullptr);
}

}  // namespace
}  // namespace lw::transport
