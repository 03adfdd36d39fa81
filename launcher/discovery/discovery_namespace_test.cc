// The discovery service on a LAN of its own: the test's network namespace with a veth link to a peer
// host in another namespace, where the discovery peer sends and records datagrams. Never run in the
// machine's own namespace: the service would multicast on every real interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "launcher/discovery/discovery.h"
#include "launcher/discovery/discovery_hooks.h"
#include "launcher/discovery/testing/discovery_test_access.h"
#include "launcher/discovery/discovery_wire.h"
#include "platform/testing/poll_until.h"
#include "records/client/qorn_lib_client.h"
#include "records/tools/record_checks.h"
#include "tools/discovery_peer/lan_peer.h"
#include "tools/http_fixture/net_namespace.h"

namespace lw::launcher {
namespace {

struct Heard {
  std::string from;
  std::string socket;
  std::string tag;
  i32 field_103 = 0;
  std::string field_104;
};

std::vector<Heard> Decode(const std::vector<lwtest::HeardDatagram>& all) {
  std::vector<Heard> out;
  for (const auto& d : all) {
    records::QornLibClient r;
    r.AttachTxBuffer(reinterpret_cast<u8*>(const_cast<char*>(d.bytes.data())), static_cast<i32>(d.bytes.size()), 1);
    Heard h;
    h.from = d.from;
    h.socket = d.socket;
    h.tag = d.bytes.substr(0, 4);
    if (IsValidRecord(r) == 0) h.tag = "invalid";
    r.GetLong(103, &h.field_103, 0);
    char id[128] = {};
    r.GetText(104, id, sizeof id, 0);
    h.field_104 = id;
    out.push_back(h);
  }
  return out;
}

size_t Count(const std::vector<lwtest::HeardDatagram>& all, const std::string& tag, const std::string& socket = "group") {
  size_t n = 0;
  for (const Heard& h : Decode(all)) n += h.tag == tag && h.socket == socket;
  return n;
}

// Waits until the peer has heard `n` datagrams of `tag`; the count then.
size_t WaitForCount(lwtest::LanPeer& peer, const std::string& tag, size_t n, const std::string& socket = "group") {
  peer.WaitForHeard([&](const auto& all) { return Count(all, tag, socket) >= n; });
  return Count(peer.Heard(), tag, socket);
}

bool StartPeer(lwtest::LanPeer& peer, const std::vector<std::string>& addresses) {
  if (!peer.Start(DISCOVERY_PEER, addresses)) {
    ADD_FAILURE() << peer.error();
    return false;
  }
  return true;
}

// The read thread's waits, counted once `g_count_waits` is set; from the fifth on it is held there
// until the test has looked, so that the passes it looks at are finished ones.
std::atomic<bool> g_count_waits{false};
std::atomic<int> g_waits{0};
std::mutex g_release_mutex;
std::condition_variable g_release;
bool g_released = false;

void CountWaitAndHoldFromTheFifth(i32) {
  if (!g_count_waits.load() || g_waits.fetch_add(1) + 1 < 5) return;
  std::unique_lock<std::mutex> lock(g_release_mutex);
  g_release.wait(lock, [] { return g_released; });
}

TEST(DiscoveryNamespaceTest, WithLoopbackOnlyNothingIsSentAndStartSaysNotReady) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  DiscoveryHooks hooks;
  hooks.start_wait_ms = 300;
  hooks.sleep_ms = CountWaitAndHoldFromTheFifth;
  testing::SetDiscoveryHooks(hooks);
  EXPECT_EQ(Discovery::Start(kSendAnnounce), 2);
  EXPECT_EQ(Discovery::Start(0), 5);
  // A few whole passes of the read thread (without sockets, each ends in one wait).
  g_count_waits = true;
  ASSERT_TRUE(plat::test_support::PollUntil([] { return g_waits.load() >= 5; }, std::chrono::seconds(60)));
  struct Release {
    ~Release() {
      std::lock_guard<std::mutex> lock(g_release_mutex);
      g_released = true;
      g_release.notify_all();
    }
  } release;
  records::QornLibClient out;
  out.StartRecord("DATS");
  Discovery::GetStatus(&out);
  records::QornLibClient status;
  ASSERT_NE(out.GetSubRecord("MDIS", 0, &status, 1), 0u);
  i32 flags = -1, sent = -1, received = -1, thread = 0;
  status.GetLong(110, &flags, 0);
  status.GetLong(121, &sent, 0);
  status.GetLong(120, &received, 0);
  status.GetLong(113, &thread, 0);
  EXPECT_EQ(flags, static_cast<i32>(kDiscoveryRunning));
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(received, 0);
  EXPECT_GT(thread, 0);
}

TEST(DiscoveryNamespaceTest, SearchesAnnouncementsAnswersAndWhatIsKept) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  lwtest::LanPeer peer;
  if (!StartPeer(peer, {"10.200.0.1/24"})) return;
  ASSERT_EQ(Discovery::Start(kSendAnnounce), 1);

  // One search from the address, and the announcement asked for by the start.
  ASSERT_EQ(WaitForCount(peer, "PROG", 1), 1u) << lwtest::ReadWholeFile(peer.Log());
  ASSERT_EQ(WaitForCount(peer, "SRCH", 1), 1u);
  for (const Heard& h : Decode(peer.Heard())) {
    EXPECT_EQ(h.from, "10.200.0.1");
    if (h.tag == "SRCH") {
      EXPECT_EQ(h.field_104.size(), 32u);
      EXPECT_EQ(h.field_104.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ379845"), std::string::npos);
    }
    if (h.tag == "PROG") {
      EXPECT_EQ(h.field_103, getpid());
    }
  }
  records::QornLibClient prog;
  std::string bytes;
  for (const auto& d : peer.Heard()) {
    if (d.bytes.substr(0, 4) == "PROG") bytes = d.bytes;
  }
  prog.AttachTxBuffer(reinterpret_cast<u8*>(bytes.data()), static_cast<i32>(bytes.size()), 1);
  i32 program = 0;
  char built[32] = {};
  prog.GetLong(101, &program, 0);
  prog.GetText(102, built, sizeof built, 0);
  EXPECT_EQ(program, 1);
  EXPECT_STREQ(built, DiscoveryBuildDateTime());

  // Searches: a new id is answered once, the same id never again, a search without an id every time.
  // Each step ends with a search that must be answered, so a missing answer is seen without a sleep.
  peer.Send("search IDA");
  EXPECT_EQ(WaitForCount(peer, "PROG", 2), 2u);
  peer.Send("search IDA");
  peer.Send("search IDB");
  EXPECT_EQ(WaitForCount(peer, "PROG", 3), 3u);
  peer.Send("search -");
  peer.Send("search -");
  EXPECT_EQ(WaitForCount(peer, "PROG", 5), 5u);
  // To the unicast port: the answer also goes out as a broadcast.
  peer.Send("search IDC 10.200.0.1:8313");
  EXPECT_EQ(WaitForCount(peer, "PROG", 1, "port"), 1u);
  EXPECT_EQ(WaitForCount(peer, "PROG", 6), 6u);  // the own searches heard back were never answered

  // Control: 17 announces again, 14 searches again with a fresh id. (Every 18th pass searches again
  // too, so the searches are told apart by their ids.)
  auto search_ids = [&] {
    std::set<std::string> ids;
    for (const Heard& h : Decode(peer.Heard())) {
      if (h.tag == "SRCH") ids.insert(h.field_104);
    }
    return ids;
  };
  const size_t ids_before = search_ids().size();
  records::QornLibClient request, out;
  request.StartRecord("CTRL");
  request.AddLong(110, 17);
  request.AddLong(110, 14);
  Discovery::Control(&request, &out);
  EXPECT_EQ(WaitForCount(peer, "PROG", 7), 7u);
  EXPECT_TRUE(peer.WaitForHeard([&](const auto&) { return search_ids().size() > ids_before; }));

  // What the peer announces is kept, with the peer's address as the receiver saw it.
  peer.Send("prog P1");
  peer.Send("host 10.200.0.9");
  peer.Send("dbid");
  peer.Send("knsy");
  records::QornLibClient snapshot;
  // Five records: the peer's four and this program's own announcement, heard back through the loop.
  plat::test_support::PollUntil([&] { return Discovery::GetAll(nullptr, &snapshot, 0) >= 5; }, std::chrono::seconds(60),
                                std::chrono::milliseconds(20));
  ASSERT_EQ(Discovery::GetAll(nullptr, &snapshot, 0), 5);
  records::QornLibClient host, description;
  ASSERT_NE(snapshot.GetSubRecord("HOST", 0, &host, 1), 0u);
  i32 from = 0;
  host.GetLong(200, &from, 0);
  EXPECT_EQ(static_cast<u32>(from), inet_addr(lwtest::kPeerAddress));
  std::set<std::string> programs_from;
  for (i32 i = 0; snapshot.GetSubRecord("PROG", i, &description, 1) != 0; ++i) {
    char text[32] = {};
    description.GetText(200, text, sizeof text, 0);
    programs_from.insert(text);
  }
  EXPECT_EQ(programs_from, (std::set<std::string>{"10.200.0.1", lwtest::kPeerAddress}));

  records::QornLibClient status_out;
  status_out.StartRecord("DATS");
  Discovery::GetStatus(&status_out);
  records::QornLibClient status;
  ASSERT_NE(status_out.GetSubRecord("MDIS", 0, &status, 1), 0u);
  i32 flags = 0, sent = 0, received = 0;
  status.GetLong(110, &flags, 0);
  status.GetLong(121, &sent, 0);
  status.GetLong(120, &received, 0);
  EXPECT_EQ(flags, static_cast<i32>(kDiscoveryRunning | kDiscoveryReady));
  EXPECT_GE(sent, 1);  // at least the fresh search of 14
  EXPECT_GE(received, 10);
}

TEST(DiscoveryNamespaceTest, ThirtyThreeAddressesMakeThirtyTwoSearchers) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  std::vector<std::string> addresses = {"10.200.0.1/24"};
  for (int i = 3; i <= 34; ++i) addresses.push_back("10.200.0." + std::to_string(i) + "/24");
  lwtest::LanPeer peer;
  if (!StartPeer(peer, addresses)) return;
  ASSERT_EQ(Discovery::Start(0), 1);
  auto sources = [&] {
    std::set<std::string> from;
    for (const Heard& h : Decode(peer.Heard())) {
      if (h.tag == "SRCH") from.insert(h.from);
    }
    return from;
  };
  peer.WaitForHeard([&](const auto&) { return sources().size() >= 32; });
  // A search of the peer's own is answered once, by one address, however many hear it: once a second
  // search has been answered, the first still has one answer.
  peer.Send("search MARK");
  EXPECT_EQ(WaitForCount(peer, "PROG", 1), 1u);
  peer.Send("search MARK2");
  EXPECT_EQ(WaitForCount(peer, "PROG", 2), 2u);
  std::set<std::string> from = sources();
  EXPECT_EQ(from.size(), 32u);
  EXPECT_EQ(from.count("10.200.0.34"), 0u);
  // Each of them searches on each refresh: a snapshot may fall inside a refresh, so some of them may be
  // one search ahead of the others, never more.
  std::map<std::string, int> searches;
  for (const Heard& h : Decode(peer.Heard())) searches[h.from] += h.tag == "SRCH" && h.socket == "group";
  int fewest = 1 << 30, most = 0;
  for (const auto& [address, n] : searches) {
    if (address == "10.200.0.34" || from.count(address) == 0) continue;
    fewest = std::min(fewest, n);
    most = std::max(most, n);
  }
  EXPECT_GE(fewest, 1);
  EXPECT_LE(most - fewest, 1) << "searches per address differ by more than one refresh";
}

}  // namespace
}  // namespace lw::launcher
