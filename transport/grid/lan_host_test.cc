// The hosts' side of the LAN, in network namespaces of the test's own: server discovery against the
// grid peer program answering "IDQY", flooding, the local grid host and its road.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/poll_until.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/client_transact.h"
#include "transport/grid/grid_wire.h"
#include "transport/grid/qorn_lib_grid.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"
#include "transport/testing/grid_namespace.h"
#include "transport/testing/transport_test_wiring.h"

namespace lw::transport {
namespace {

using records::QornLibClient;
using testing::GridPeerProcess;
using testing::RunCurrentTestInGridNamespace;

std::string Hex(const u8* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string Hex(const std::string& text) { return Hex(reinterpret_cast<const u8*>(text.data()), text.size()); }

// A discovery answer: an "IDRP" record without prefix; null texts are left out.
std::string Answer(const char* name, const char* flags) {
  QornLibClient r;
  r.StartRecord("IDRP");
  if (name) r.AddCString(6, name);
  if (flags) r.AddCString(20, flags);
  return Hex(r.GetTxBuffer(), static_cast<size_t>(r.GetTxLength()));
}

std::string NameOf(QornLibHost* h) {
  char name[64];
  h->GetName(name, sizeof name);
  return name;
}
std::string AddressOf(QornLibHost* h) {
  char text[144];
  h->GetAddressText(text, sizeof text);
  return text;
}

const std::string kIdentityQueryHex = Hex(std::string("QORNIDQY"));

class Lan : public ::testing::Test {
 protected:
  void TearDown() override {
    if (testing::InsideGridNamespace()) QornLibGrid::ShutdownAll();
  }
  std::unique_ptr<GridPeerProcess> DiscoveryPeer(const std::vector<std::string>& answers) {
    auto peer = std::make_unique<GridPeerProcess>(std::vector<std::string>{"10.77.0.2"});
    EXPECT_TRUE(peer->started());
    EXPECT_TRUE(peer->Command("discovery"));
    for (const std::string& a : answers) EXPECT_TRUE(peer->Command("answer " + a));
    return peer;
  }
};

TEST_F(Lan, DiscoveryKeepsServersOnly) {
  if (RunCurrentTestInGridNamespace()) return;
  struct Case {
    const char* name;
    const char* flags;
    bool server;
  } cases[] = {{"Srv1", "CS", true}, {"Client", "C", false}, {"NoFlags", nullptr, false}, {nullptr, "S", true}};
  for (const Case& c : cases) {
    auto peer = DiscoveryPeer({Answer(c.name, c.flags)});
    const i32 count = QornLibHost::Discover(1);
    EXPECT_FALSE(peer->Expect({"asked 10.77.0.1 " + Hex(std::string("IDQY"))}).empty());
    ASSERT_EQ(count, c.server ? 1 : 0) << (c.name ? c.name : "no name");
    if (!c.server) continue;
    QornLibHost* h = QornLibHost::GetDiscovered(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(NameOf(h), c.name ? c.name : "");
    EXPECT_EQ(AddressOf(h), "10.77.0.2:8310");
    EXPECT_EQ(QornLibHost::GetDiscovered(1), nullptr);
    // Heard on the LAN, neither made by a connection text nor on the host directory: not a valid host.
    EXPECT_EQ(QornLibHost::Validate(h), nullptr);
  }
}

TEST_F(Lan, DiscoveryListsNewestFirstUntilCleared) {
  if (RunCurrentTestInGridNamespace()) return;
  {
    auto peer = DiscoveryPeer({Answer("First", "S")});
    EXPECT_EQ(QornLibHost::Discover(1), 1);
  }
  {
    auto peer = DiscoveryPeer({Answer("Second", "S"), Answer("Second", "S")});
    EXPECT_EQ(QornLibHost::Discover(0), 3);  // the same server twice is two hosts
  }
  EXPECT_EQ(NameOf(QornLibHost::GetDiscovered(0)), "Second");
  EXPECT_EQ(NameOf(QornLibHost::GetDiscovered(2)), "First");
  // A long name is cut to the caller's buffer.
  char tiny[4];
  QornLibHost::GetDiscovered(0)->GetName(tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "Sec");
  auto peer = DiscoveryPeer({Answer("Third", "S")});
  EXPECT_EQ(QornLibHost::Discover(1), 1);
  EXPECT_EQ(NameOf(QornLibHost::GetDiscovered(0)), "Third");
}

TEST_F(Lan, QuietDiscoveryEndsAfter141Polls) {
  if (RunCurrentTestInGridNamespace()) return;
  u32 sleeps = 0;
  i32 count = -1;
  {
    plat::test_support::RealTimeClock counted([&](u32) { ++sleeps; });
    count = QornLibHost::Discover(1);
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sleeps, 141u);
}

// A sender that never stops answering cannot hold discovery or grow the list without bound.
TEST_F(Lan, DiscoveryUnderASteadyStreamEndsInTime) {
  if (RunCurrentTestInGridNamespace()) return;
  {
    auto peer = DiscoveryPeer({Answer("Loud", "S")});
    ASSERT_TRUE(peer->Command("stream on"));
    // A call ends at 256 answers or at its deadline, whichever comes first (a loaded machine hears fewer).
    const auto start = std::chrono::steady_clock::now();
    i32 listed = QornLibHost::Discover(1);
    EXPECT_GT(listed, 0);
    EXPECT_LE(listed, 256);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // Calls that do not clear add up to the list's bound, not beyond.
    for (i32 call = 0; listed < 1024 && call < 64; ++call) {
      const i32 now = QornLibHost::Discover(0);
      EXPECT_GT(now, listed) << call;
      EXPECT_LE(now, std::min(listed + 256, 1024)) << call;
      listed = now;
    }
    ASSERT_EQ(listed, 1024);
    // At the bound the oldest go: the newest answers stay, the last call's first.
    QornLibHost* const newest = QornLibHost::GetDiscovered(0);
    EXPECT_EQ(QornLibHost::Discover(0), 1024);
    EXPECT_EQ(QornLibHost::GetDiscovered(1024), nullptr);
    i32 at = 0;
    while (at < 1024 && QornLibHost::GetDiscovered(at) != newest) ++at;
    EXPECT_GE(at, 1) << "the last call listed nothing new";
    EXPECT_LE(at, 256) << "the last call's answers came first";
  }
}

// Answers that make no host use up no polls, so only the overall deadline ends a call under a stream
// of them; here the quiet polls are slowed so that the budget alone would last 2.8 s.
TEST_F(Lan, DiscoveryUnderAStreamOfClientsEndsInTime) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = DiscoveryPeer({Answer("Client", "C")});
  ASSERT_TRUE(peer->Command("stream fast"));
  std::atomic<u32> slow_sleeps{0};
  const auto start = std::chrono::steady_clock::now();
  i32 count = -1;
  {
    // Each quiet poll really takes 20 ms (the deadline under test is the real clock's).
    plat::test_support::RealTimeClock slow([&](u32) {
      ++slow_sleeps;
      plat::test_support::StandInForProductSleep(std::chrono::milliseconds(20));
    });
    count = QornLibHost::Discover(1);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(count, 0);
  // The deadline, not the budget, ended the call: fewer than the budget's 141 polls ran. The time bound
  // only bounds failure (a loaded machine may pass the 2 s deadline by a good deal).
  EXPECT_LT(slow_sleeps.load(), 141u);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A discovered host is an ordinary host: its requests reach the server over TCP.
TEST_F(Lan, DiscoveredHostReachesTheDataServer) {
  if (RunCurrentTestInGridNamespace()) return;
  testing::DataServerProcess server;
  {
    // The server starts in the peer's namespace: the child inherits this thread's namespace.
    const int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(std::getenv(testing::kGridPeerNamespaceVariable), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(there, CLONE_NEWNET), 0);
    const bool started = server.Start({"--listen", "10.77.0.2"}, 8310);
    ASSERT_EQ(setns(self, CLONE_NEWNET), 0);
    close(self);
    close(there);
    ASSERT_TRUE(started);
  }
  auto peer = DiscoveryPeer({Answer("Srv1", "CS")});
  ASSERT_EQ(QornLibHost::Discover(1), 1);
  QornLibClient c;
  c.StartRecord("DSC1");
  c.AddLong(1, 42);
  c.SetHost(QornLibHost::GetDiscovered(0));
  records::QornLibErrorBlock status;
  EXPECT_EQ(Transact(&c, &status, nullptr), 1);
  EXPECT_TRUE(server.WaitFor("request DSC1"));
}

TEST_F(Lan, NudgeGoesToTheDiscoveryGroup) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = DiscoveryPeer({});
  const u8 nudge[4] = {'N', 'U', 'D', 'G'};
  EXPECT_EQ(QornLibHost::SendNudge(nudge), 4);
  EXPECT_FALSE(peer->Expect({"asked 10.77.0.1 " + Hex(nudge, 4)}).empty());
}

std::unique_ptr<QornLibClient> RequestOf(i32 length) {
  auto c = std::make_unique<QornLibClient>();
  c->StartRecord("FLDR");
  const i32 n = length - 11 <= 127 ? length - 11 : length - 14;  // the short text form below 128 bytes
  c->AddString(1, std::vector<u8>(static_cast<size_t>(n), 'r').data(), n);
  EXPECT_EQ(c->GetTxLength(), length);
  return c;
}

TEST_F(Lan, FloodingByLengthPortAndHost) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = std::make_unique<GridPeerProcess>(std::vector<std::string>{"10.77.0.2"});
  ASSERT_TRUE(peer->Command("join 8209"));
  ASSERT_TRUE(peer->Command("join 8310"));
  QornLibGrid* g8209 = QornLibGrid::Get(8209);
  QornLibGrid* g8310 = QornLibGrid::Get(8310);
  for (QornLibGrid* g : {g8209, g8310}) {
    ASSERT_TRUE(g->GetInterface(0) && peer->Expect({kIdentityQueryHex}).size() > 0);
  }
  peer->Drain();
  struct Case {
    const char* spec;
    bool directory;
    i32 length;
    std::vector<std::string> heardOn;
  } cases[] = {
      {"udp(x:8209)", false, 480, {"heard 8209 "}},
      {"udp(x:8209)", false, 481, {}},
      {"udp(x:8310)", false, 480, {"heard 8310 "}},
      {"udp(x)", false, 100, {"heard 8209 ", "heard 8310 "}},  // port 0: every grid
      {"udp(x:8400)", false, 100, {}},                         // no grid of that port
      {"x:8209", false, 100, {"heard 8209 "}},                 // the plain form is LAN-reachable
      {"host(x:8209)", false, 100, {}},                        // not LAN-reachable
      {"udp(x:8209)", true, 100, {}},                          // a directory host keeps no flags
  };
  for (const Case& c : cases) {
    QornLibHost* host = c.directory ? QornLibHost::FindOrCreate(c.spec, nullptr) : QornLibHost::Create(c.spec, 0, nullptr);
    auto request = RequestOf(c.length);
    request->SetHost(host);
    FloodClient(request.get());
    for (const std::string& where : c.heardOn) {
      EXPECT_FALSE(peer->Expect({where + "10.77.0.2 10.77.0.1 " + kIdentityQueryHex}).empty()) << c.spec << " " << where;
    }
    EXPECT_TRUE(peer->Expect({kIdentityQueryHex}, 150).empty()) << c.spec << " " << c.length;
    if (!c.directory) host->Delete();
  }
  // The connection text's own query goes by its port alone.
  HostSpec spec;
  spec.Parse("host(x:8310)");
  EXPECT_EQ(SendIdentityQuery(spec), 1);
  EXPECT_FALSE(peer->Expect({"heard 8310 10.77.0.2 10.77.0.1 " + kIdentityQueryHex}).empty());
}

TEST_F(Lan, GridRoadQueriesSendsAndFallsThrough) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = std::make_unique<GridPeerProcess>(std::vector<std::string>{"10.77.0.2"});
  ASSERT_TRUE(peer->Command("join 8209"));
  QornLibHost* host = QornLibHost::FindOrCreate("grid", nullptr);
  ASSERT_NE(host->grid(), nullptr);
  EXPECT_EQ(QornLibHost::FindOrCreate("grid()", nullptr), host);
  EXPECT_EQ(QornLibHost::FindOrCreateForLogin("grid", "someone"), host);
  EXPECT_EQ(host->grid(), QornLibGrid::Find(8209));
  ASSERT_FALSE(peer->Expect({kIdentityQueryHex}).empty());

  // Query: the peer's reply is appended to the client's receive buffer.
  ASSERT_TRUE(peer->Command("echo 8209"));
  QornLibClient c;
  c.StartRecord("GRQ1");
  c.AddLong(1, 7);
  c.SetHost(host);
  records::QornLibErrorBlock status;
  records::QornLibRequestAddress address;
  address.word1 = 2000;
  ASSERT_EQ(Transact(&c, &status, &address), 1);
  ASSERT_EQ(c.GetRxLength(), c.GetTxLength());
  EXPECT_EQ(std::memcmp(c.GetRxBuffer(), c.GetTxBuffer(), static_cast<size_t>(c.GetTxLength())), 0);

  // Send-only (first flag word bit 0 or 1): the bytes go out as they are, nothing is awaited.
  for (i32 word0 : {1, 2}) {
    QornLibClient send;
    send.StartRecord("GRS1");
    send.AddLong(1, static_cast<u32>(word0));
    send.SetHost(host);
    records::QornLibRequestAddress sendOnly;
    sendOnly.word0 = word0;
    EXPECT_EQ(Transact(&send, &status, &sendOnly), 1);
    EXPECT_FALSE(peer->Expect({Hex(send.GetTxBuffer(), static_cast<size_t>(send.GetTxLength()))}).empty());
  }
  // A record the writers could not finish goes nowhere: the peer hears the complete one sent after it,
  // and nothing before it.
  QornLibClient broken;
  broken.StartRecord("GRB1");
  broken.AddField(9, 0x01, "x", 1);
  ASSERT_NE(broken.GetWriteFault(), 0u);
  broken.SetHost(host);
  records::QornLibRequestAddress brokenSendOnly;
  brokenSendOnly.word0 = 1;
  EXPECT_EQ(Transact(&broken, &status, &brokenSendOnly), 0);
  EXPECT_EQ(Transact(&broken, &status, &address), 0);
  QornLibClient after;
  after.StartRecord("GRS3");
  after.SetHost(host);
  EXPECT_EQ(Transact(&after, &status, &brokenSendOnly), 1);
  EXPECT_FALSE(peer->Expect({Hex(after.GetTxBuffer(), static_cast<size_t>(after.GetTxLength()))}).empty());
  EXPECT_TRUE(peer->Expect({Hex(std::string("GRB1"))}, 0).empty());

  QornLibClient big;
  big.StartRecord("GRS2");
  big.AddString(1, std::vector<u8>(7987, 'b').data(), 7987);
  ASSERT_EQ(big.GetTxLength(), 8001);
  big.SetHost(host);
  records::QornLibRequestAddress sendOnly;
  sendOnly.word0 = 2;
  EXPECT_EQ(Transact(&big, &status, &sendOnly), 0);

  // No reply: the grid road gives way to the next roads (here the TCP road, with no server named).
  QornLibGrid* g = host->grid();
  QornLibClient miss;
  miss.StartRecord("GRQ2");
  miss.SetHost(host);
  records::QornLibRequestAddress shortWait;
  shortWait.word1 = 50;
  std::unique_ptr<GridPeerProcess> silent = std::move(peer);
  silent.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Transact(&miss, &status, &shortWait), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(g->CountInterfaces(), 1);
}

TEST_F(Lan, CreateGridHostAnnouncesWithTheGridFlag) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = std::make_unique<GridPeerProcess>(std::vector<std::string>{"10.77.0.2"});
  ASSERT_TRUE(peer->Command("join 8209"));
  QornLibHost* plain = QornLibHost::CreateGridHost(0, "login-a");
  EXPECT_EQ(QornLibGrid::Find(8209), nullptr);
  EXPECT_EQ(plain->spec().flags(), 0u);
  EXPECT_EQ(plain->loginText1(), "login-a");
  EXPECT_EQ(plain->grid(), nullptr);
  plain->Delete();

  QornLibHost* withGrid = QornLibHost::CreateGridHost(1, "login-b");
  // The receiver's own query and the host's announcement.
  EXPECT_FALSE(peer->Expect({kIdentityQueryHex}).empty());
  EXPECT_FALSE(peer->Expect({kIdentityQueryHex}).empty());
  EXPECT_TRUE(withGrid->spec().IsGrid());
  EXPECT_EQ(withGrid->spec().flags(), 11u);
  EXPECT_EQ(withGrid->loginText1(), "login-b");
  withGrid->Delete();
}

TEST(LanRecords, StartRecordIfEmpty) {
  QornLibClient c;
  EXPECT_EQ(StartRecordIfEmpty(&c, "ABCD"), 8);
  c.AddLong(1, 5);
  const i32 written = c.GetTxLength();
  EXPECT_EQ(StartRecordIfEmpty(&c, "WXYZ"), written);
  EXPECT_EQ(std::memcmp(c.GetTxBuffer(), "ABCD", 4), 0);
}

}  // namespace
}  // namespace lw::transport
