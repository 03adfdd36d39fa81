// Bucket requests: the record the setters write, a send to the data-server fixture process whose rows
// come back into the object's client, and without a host the default pipe of the pipe-server fixture
// (the exchange road names the request by its first field 3).
#include "transport/pinned/qorn_lib_bucket_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/exchange_road.h"
#include "transport/pipe_exchange.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"
#include "transport/testing/pipe_server_process.h"
#include "transport/testing/transport_test_wiring.h"

namespace lw::transport {
namespace {

using records::QornLibClient;
using records::QornLibRequestAddress;

// A transact without a billboard reads the slot table, which makes this process's segment: it goes when
// the tests end.
class SlotTableCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    char name[128];
    foundation::JovpIndex::GlobalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    foundation::JovpIndex::LocalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
  }
};
[[maybe_unused]] ::testing::Environment* const g_cleanup = ::testing::AddGlobalTestEnvironment(new SlotTableCleanup);

std::string Tx(const QornLibClient& c) {
  return std::string(reinterpret_cast<const char*>(c.GetTxBuffer()), static_cast<size_t>(c.GetTxLength()));
}
std::string Le32(u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

void FillFixedRun(QornLibBucketRequest* b) {
  b->SetField3("sales");
  b->SetField7("north");
  b->SetField9(nullptr);
  b->SetField12("2026");
  b->SetField13("q4");
  b->SetText(40, "extra");
  b->SetField8(258);
  b->SetField3("again");
}

TEST(BucketRequest, FixedRunOfSettersGivesTheseBytes) {
  QornLibBucketRequest b(nullptr);
  EXPECT_EQ(b.address.word0, 0);
  EXPECT_EQ(b.address.word1, -1);
  EXPECT_EQ(b.address.flags, 0u);
  EXPECT_EQ(b.address.timeoutMs, 0);
  EXPECT_EQ(b.level3(), 0u);
  FillFixedRun(&b);
  const std::string body = std::string("t\x03\x05sales", 8) + std::string("t\x07\x05north", 8) +
                           std::string("t\x09\x00", 3) + std::string("t\x0c\x04" "2026", 7) +
                           std::string("t\x0d\x02q4", 5) + std::string("t\x28\x05" "extra", 8) +
                           std::string("E\x08\x02\x01\x00\x00", 6) + std::string("t\x03\x05" "again", 8);
  EXPECT_EQ(Tx(b.request), "BUCK" + Le32(static_cast<u32>(8 + body.size())) + body);

  // The exchange names it by the first field 3.
  char name[kExchangeNameMax + 1];
  ExchangeRequestName(&b.request, name);
  EXPECT_STREQ(name, "sales");
}

// The record layer's operations on the real object.
TEST(BucketRequest, RecordLayerOperationsWork) {
  QornLibBucketRequest b(nullptr);
  b.AddParameter("p", nullptr);
  b.AddParameter(std::string(133, 'n').c_str(), "x");  // too long: nothing
  EXPECT_EQ(Tx(b.request), "BUCK" + Le32(8 + 7) + std::string("t\x46\x01pt\x47\x00", 7));
  b.request.SetResultWord(7);
  EXPECT_EQ(b.GetResult(), 7);
}

TEST(BucketRequest, SendToTheHostFillsTheClientWithTheRows) {
  testing::DataServerProcess server;
  QornLibClient aray;
  aray.StartRecord("ARAY");
  aray.AddLong(2, 3);
  for (const char* row : {"r1", "r2", "r3"}) aray.AddCString(7, row);
  const std::string bytes = Tx(aray);
  ASSERT_TRUE(server.Start({"--answer", "BUCK=" + server.WriteFile("rows", {bytes.begin(), bytes.end()})}));
  QornLibHost* host = QornLibHost::Create(server.Spec().c_str(), 0, nullptr);
  {
    QornLibBucketRequest b(host);
    FillFixedRun(&b);
    const std::string sent = Tx(b.request);
    b.request.SetHost(nullptr);  // a client unbound since still goes to the object's host
    EXPECT_EQ(b.Send(), 1);
    EXPECT_EQ(server.Count("request BUCK"), 1);
    const std::vector<u8> seen = server.Bytes("requests");
    EXPECT_EQ(std::string(seen.begin(), seen.end()), sent);
    EXPECT_EQ(b.request.GetReplySetCount(), 3);
    EXPECT_EQ(b.request.HasFailed(), 0u);

    // The server gone: the failure is in the client's status, not a success.
    server.Stop(SIGKILL);
    host->CloseSocket();
    EXPECT_LE(b.Send(), 0);
  }
  host->Delete();
}

TEST(BucketRequest, WithoutAHostTheDefaultPipeGetsTheQerqFrame) {
  testing::TempRuntime tmp;
  testing::PipeServerProcess server;
  const std::string reply = "BKRP" + Le32(8);
  testing::WriteWholeFile(tmp.root() + "/reply", reply.data(), reply.size());
  ASSERT_TRUE(server.Start(tmp.SocketFor(kDefaultPipeName),
                           {"--mode", "reply", "--reply-file", tmp.root() + "/reply", "--record", tmp.root() + "/rec"}));
  QornLibBucketRequest b(nullptr);
  b.SetField3("sales");
  b.SetField3("twice");
  b.request.SetEnvironment(0);
  b.address.flags |= QornLibRequestAddress::kDefaultPipe;
  EXPECT_EQ(b.Send(), 1);
  const std::vector<char> rec = testing::ReadWholeFile(tmp.root() + "/rec");
  const std::string tx = Tx(b.request);
  const std::string frameBody = std::string("E") + static_cast<char>(107) + Le32(0) + "+" + tx;
  EXPECT_EQ(std::string(rec.begin(), rec.end()), "QERQ" + Le32(static_cast<u32>(8 + frameBody.size())) + frameBody);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.request.GetRxBuffer()), static_cast<size_t>(b.request.GetRxLength())), reply);
}

}  // namespace
}  // namespace lw::transport
