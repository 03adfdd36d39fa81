// The LAN grid against the grid peer program, each in a network namespace of its own joined by veth
// links: identities and entries, queries and their replies, the limits on what peers can make us keep,
// and the sockets that share port 8310.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/poll_until.h"
#include "platform/testing/thread_park.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "transport/grid/grid_wire.h"
#include "transport/grid/qorn_lib_grid.h"
#include "transport/grid/udp_group.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/grid_namespace.h"
#include "transport/testing/transport_test_access.h"

namespace lw::transport {
namespace {

using records::QornLibClient;
using testing::GridPeerProcess;
using testing::RunCurrentTestInGridNamespace;

std::string Hex(const std::vector<u8>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (u8 b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string Hex(const std::string& text) { return Hex(std::vector<u8>(text.begin(), text.end())); }

std::vector<u8> FromHex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// "QORN" and the record the builder fills.
template <typename Fill>
std::string Datagram(const char* tag, Fill fill) {
  QornLibClient r;
  r.StartRecord(tag);
  fill(r);
  const i32 n = r.GetTxLength();
  std::vector<u8> bytes(4 + static_cast<size_t>(n));
  std::memcpy(bytes.data(), "QORN", 4);
  if (n > 0) std::memcpy(bytes.data() + 4, r.GetTxBuffer(), static_cast<size_t>(n));
  return Hex(bytes);
}

std::string Identity(const std::string& name, const std::string& key, const std::string& text = "t",
                     const std::string& flags = "SC", u32 n22 = 0, u32 n23 = 0) {
  return Datagram("IDRP", [&](QornLibClient& r) {
    r.AddString(6, reinterpret_cast<const u8*>(name.data()), static_cast<i32>(name.size()));
    r.AddCString(7, text.c_str());
    r.AddString(11, reinterpret_cast<const u8*>(key.data()), static_cast<i32>(key.size()));
    r.AddCString(20, flags.c_str());
    r.AddLong(22, n22);
    r.AddLong(23, n23);
  });
}

std::string Entry(const std::string& name, const std::string& key) {
  return Datagram("RIND", [&](QornLibClient& r) {
    r.AddCString(3, name.c_str());
    r.AddCString(4, "entry text");
    r.AddCString(11, "part one");
    r.AddCString(13, "part three");
    r.AddCString(19, "xFxxxx");
    r.AddCString(26, key.c_str());
  });
}

template <typename Pred>
bool WaitUntil(Pred pred, int ms = 10000) {
  return plat::test_support::PollUntil(pred, std::chrono::milliseconds(ms), std::chrono::milliseconds(2));
}


const std::string kIdentityQueryHex = Hex(std::string("QORNIDQY"));
const std::string kEntryRequestHex = Hex(std::string("QORNPIND"));

// The fields of a "QRYR" the peer heard: id, the address field and the payload.
struct HeardQuery {
  u32 id = 0;
  std::vector<u8> address;
  std::vector<u8> payload;
};

HeardQuery ParseQuery(const std::string& report) {
  HeardQuery q;
  const std::vector<u8> bytes = FromHex(report.substr(report.rfind(' ') + 1));
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "QORNQRYR", 8) != 0) return q;
  records::FieldIterator it(bytes.data() + 12, bytes.data() + bytes.size());
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id == 1) q.id = static_cast<u32>(QornLibClient::FieldToLong(f.data, f.length, f.type));
    if (f.id == 2) q.address.assign(f.data, f.data + f.length);
    if (f.id == 3) q.payload.assign(f.data, f.data + f.length);
  }
  return q;
}

std::string QueryReply(u32 id, const std::vector<u8>& address, const std::string& reply, bool replyFirst = false) {
  return Datagram("QRPL", [&](QornLibClient& r) {
    if (replyFirst) r.AddCString(3, reply.c_str());
    r.AddLong(1, id);
    r.AddString(2, address.data(), static_cast<i32>(address.size()));
    if (!replyFirst) r.AddCString(3, reply.c_str());
  });
}

std::vector<u8> AddressBytes(const char* text) {
  const in_addr_t a = grid::ParseIpv4(text);
  const u8* p = reinterpret_cast<const u8*>(&a);
  return std::vector<u8>(p, p + 4);
}

class Grid : public ::testing::Test {
 protected:
  void TearDown() override {
    if (testing::InsideGridNamespace()) QornLibGrid::ShutdownAll();
  }
  // A peer listening on the ports, and the grid of the first one, ready with its query heard.
  std::unique_ptr<GridPeerProcess> StartPeer(std::vector<std::string> addresses = {"10.77.0.2"},
                                             std::vector<u32> ports = {8209}) {
    auto peer = std::make_unique<GridPeerProcess>(addresses);
    EXPECT_TRUE(peer->started());
    for (u32 port : ports) EXPECT_TRUE(peer->Command("join " + std::to_string(port)));
    return peer;
  }
};

TEST_F(Grid, IdentitiesMakeNodesAndEntries) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = StartPeer();
  QornLibGrid* g = QornLibGrid::Get(8209);
  ASSERT_EQ(g->CountInterfaces(), 1);
  EXPECT_EQ(g->GetInterface(0)->address(), grid::ParseIpv4("10.77.0.1"));
  // The receiver asks who is there as soon as it listens.
  EXPECT_FALSE(peer->Expect({"heard 8209 10.77.0.2 10.77.0.1 " + kIdentityQueryHex}).empty());
  EXPECT_TRUE(g->GetInterface(0)->ready());

  ASSERT_TRUE(peer->Command("send 8209 " + Identity("peer1", "key1", "hello", "SCX", 5, 0xFFFFFFFE)));
  ASSERT_TRUE(WaitUntil([&] { return g->CountNodes() == 1; }));
  std::shared_ptr<QornLibGridNode> node = QornLibGrid::GetNode(8209, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->name(), "peer1");
  EXPECT_EQ(node->key(), "key1");
  EXPECT_EQ(node->text(), "hello");
  EXPECT_EQ(node->flags(), "SCX");
  EXPECT_EQ(node->number22(), 5);
  EXPECT_EQ(node->number23(), -2);
  EXPECT_TRUE(node->HasFlag('X'));
  EXPECT_FALSE(node->HasFlag('Z'));
  EXPECT_EQ(node->sender().sin_addr.s_addr, grid::ParseIpv4("10.77.0.2"));
  // A new node asks for its entries.
  EXPECT_FALSE(peer->Expect({"heard 8209", kEntryRequestHex}).empty());

  ASSERT_TRUE(peer->Command("send 8209 " + Entry("e1", "key1")));
  ASSERT_TRUE(WaitUntil([&] { return node->CountEntries() == 1; }));
  std::shared_ptr<const QornLibGridNodeEntry> e = node->GetEntry(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name(), "e1");
  EXPECT_EQ(e->text(), "entry text");
  EXPECT_STREQ(e->GetPart(1), "part one");
  EXPECT_EQ(e->GetPart(2), nullptr);
  EXPECT_STREQ(e->GetPart(3), "part three");
  EXPECT_EQ(e->CountParts(), 2);
  EXPECT_TRUE(e->IsKindF(2));
  EXPECT_FALSE(e->IsKindF(1));
  EXPECT_TRUE(e->HasKindF());

  // Same sender, name and key: refreshed in place, no new node and no entry request.
  ASSERT_TRUE(peer->Command("send 8209 " + Identity("peer1", "key1", "again", "C")));
  ASSERT_TRUE(WaitUntil([&] { return node->text() == "again"; }));
  EXPECT_EQ(node->flags(), "C");
  EXPECT_EQ(g->CountNodes(), 1);
  EXPECT_TRUE(peer->Expect({kEntryRequestHex}, 300).empty());
  // Another key is another node; over-long texts are cut to the node's fields.
  ASSERT_TRUE(peer->Command("send 8209 " + Identity(std::string(300, 'n'), "key2", std::string(100, 't'),
                                                    std::string(30, 'f'))));
  ASSERT_TRUE(WaitUntil([&] { return g->CountNodes() == 2; }));
  std::shared_ptr<QornLibGridNode> second = QornLibGrid::GetNode(8209, 1);
  EXPECT_EQ(second->name(), std::string(254, 'n'));
  EXPECT_EQ(second->text(), std::string(63, 't'));
  EXPECT_EQ(second->flags(), std::string(21, 'f'));

  // Ignored: a key of 55 bytes (identity and entry), an entry for no node, a duplicate entry name, an
  // empty datagram (the receiver goes on).
  ASSERT_TRUE(peer->Command("send 8209 " + Identity("peer3", std::string(55, 'k'))));
  ASSERT_TRUE(peer->Command("send 8209 " + Entry("e2", std::string(55, 'k'))));
  ASSERT_TRUE(peer->Command("send 8209 " + Entry("e3", "nokey")));
  ASSERT_TRUE(peer->Command("send 8209 " + Entry("e1", "key1")));
  ASSERT_TRUE(peer->Command("send 8209 "));
  ASSERT_TRUE(peer->Command("send 8209 " + Entry("e4", "key1")));
  ASSERT_TRUE(WaitUntil([&] { return node->CountEntries() == 2; }));
  EXPECT_EQ(node->GetEntry(0)->name(), "e4");  // newest first
  EXPECT_EQ(node->GetEntry(1)->name(), "e1");
  EXPECT_EQ(node->GetEntry(2), nullptr);
  // e4 went last: every datagram before it has been handled.
  EXPECT_EQ(g->CountNodes(), 2);
  EXPECT_EQ(node->CountEntries(), 2);
}

TEST_F(Grid, GetAndGetNodeAcrossGrids) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = StartPeer({"10.77.0.2"}, {8209, 8310});
  QornLibGrid* first = QornLibGrid::Get(8209);
  QornLibGrid* second = QornLibGrid::Get(8310);
  EXPECT_EQ(QornLibGrid::Get(0), first);
  EXPECT_EQ(QornLibGrid::Find(0), first);
  EXPECT_EQ(QornLibGrid::Find(8310), second);
  EXPECT_EQ(QornLibGrid::Find(8400), nullptr);
  // Both receivers listen before the peer speaks.
  ASSERT_FALSE(peer->Expect({"heard 8209 ", kIdentityQueryHex}).empty());
  ASSERT_FALSE(peer->Expect({"heard 8310 ", kIdentityQueryHex}).empty());
  ASSERT_TRUE(peer->Command("send 8209 " + Identity("a", "k")));
  ASSERT_TRUE(peer->Command("send 8310 " + Identity("b", "k")));
  ASSERT_TRUE(WaitUntil([&] { return first->CountNodes() == 1 && second->CountNodes() == 1; }));
  EXPECT_EQ(QornLibGrid::GetNode(0, 0)->name(), "a");
  EXPECT_EQ(QornLibGrid::GetNode(-1, 1)->name(), "b");
  EXPECT_EQ(QornLibGrid::GetNode(0, 2), nullptr);
  EXPECT_EQ(QornLibGrid::GetNode(8310, 0)->name(), "b");
  EXPECT_EQ(QornLibGrid::GetNode(8310, 1), nullptr);
  EXPECT_EQ(QornLibGrid::GetNode(8400, 0), nullptr);
}

TEST_F(Grid, QueryTakesTheMatchingReplyOnly) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = StartPeer();
  QornLibGrid* g = QornLibGrid::Get(8209);
  ASSERT_FALSE(peer->Expect({kIdentityQueryHex}).empty());
  const std::vector<u8> ours = AddressBytes("10.77.0.1");

  std::unique_ptr<QornLibGridReply> reply;
  std::thread asking([&] { reply = g->Query("abc", 3, 2000); });
  std::string heard = peer->Expect({"heard 8209 10.77.0.2 10.77.0.1 " + Hex(std::string("QORNQRYR"))});
  HeardQuery q = ParseQuery(heard);
  EXPECT_EQ(q.id, 34542561u);  // the first id of the process
  EXPECT_EQ(q.address, ours);
  EXPECT_EQ(std::string(q.payload.begin(), q.payload.end()), "abc");
  // Another interface's address, and a reply before the address, deliver nothing.
  ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(q.id, AddressBytes("10.77.0.9"), "wrong")));
  ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(q.id, ours, "early", true)));
  // Handled in order: the right reply below comes to the receiver after both.
  ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(q.id, ours, "xyz")));
  asking.join();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->bytes.begin(), reply->bytes.end()), "xyz");

  // Only wrong replies: nothing within the time-out.
  reply.reset();
  const auto start = std::chrono::steady_clock::now();
  std::thread second([&] { reply = g->Query("def", 3, 300); });
  q = ParseQuery(peer->Expect({Hex(std::string("QORNQRYR"))}));
  EXPECT_EQ(q.id, 34542562u);
  ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(q.id, AddressBytes("10.77.0.9"), "wrong")));
  second.join();
  EXPECT_EQ(reply, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // The late reply to that query does not become the next query's reply.
  ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(q.id, ours, "late")));
  std::thread third([&] { reply = g->Query("ghi", 3, 2000); });
  HeardQuery next = ParseQuery(peer->Expect({Hex(std::string("QORNQRYR"))}));
  ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(q.id, ours, "late")));
  ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(next.id, ours, "own")));
  third.join();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->bytes.begin(), reply->bytes.end()), "own");
}

TEST_F(Grid, PayloadLimitAndTimeOutOfZero) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = StartPeer();
  ASSERT_TRUE(peer->Command("echo 8209"));
  QornLibGrid* g = QornLibGrid::Get(8209);
  std::vector<u8> payload(8001, 'p');
  EXPECT_EQ(g->Query(payload.data(), 8001, 200), nullptr);
  EXPECT_EQ(g->SendToAll(payload.data(), 8001), 0);
  auto reply = g->Query(payload.data(), 8000, 2000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->length(), 8000u);
  EXPECT_EQ(g->SendToAll(payload.data(), 8000), 1);
  // A time-out of 0 still waits once (10 ms), long enough for a peer on the link to answer. On a loaded
  // machine one echo may take longer than that, so the query is asked again until one is answered in
  // time (a late echo carries an older id and answers no later query); a query that never waited
  // would never be answered.
  reply.reset();
  for (int i = 0; i < 200 && reply == nullptr; ++i) reply = g->Query("x", 1, 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->bytes.begin(), reply->bytes.end()), "x");
}

TEST_F(Grid, ThirtyBusySlotsThenOneFrees) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = StartPeer();
  QornLibGrid* g = QornLibGrid::Get(8209);
  ASSERT_FALSE(peer->Expect({kIdentityQueryHex}).empty());
  const std::vector<u8> ours = AddressBytes("10.77.0.1");
  std::atomic<int> answered{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < QornLibGrid::kSlots; ++i) {
    busy.emplace_back([&] {
      if (g->Query("busy", 4, 60000)) ++answered;
    });
  }
  std::vector<HeardQuery> heard;
  for (int i = 0; i < QornLibGrid::kSlots; ++i) heard.push_back(ParseQuery(peer->Expect({Hex(std::string("QORNQRYR"))})));
  std::unique_ptr<QornLibGridReply> late;
  std::atomic<plat::ThreadId> waiting_tid{0};
  std::thread waiting([&] {
    waiting_tid = plat::CurrentThreadId();
    late = g->Query("waits", 5, 60000);
  });
  // No slot is free: the 31st query, parked for one, has sent nothing.
  ASSERT_TRUE(WaitUntil([&] { return waiting_tid.load() != 0; }));
  EXPECT_TRUE(plat::test_support::WaitUntilParkedInFutex(plat::CurrentProcessId(), waiting_tid.load(), nullptr, 10000));
  EXPECT_TRUE(peer->Expect({Hex(std::string("waits"))}, 200).empty());
  ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(heard[0].id, ours, "one")));
  HeardQuery q = ParseQuery(peer->Expect({Hex(std::string("waits"))}));
  ASSERT_NE(q.id, 0u);
  ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(q.id, ours, "taken")));
  waiting.join();
  for (size_t i = 1; i < heard.size(); ++i) {
    ASSERT_TRUE(peer->Command("send 8209 " + QueryReply(heard[i].id, ours, "rest")));
  }
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(answered.load(), QornLibGrid::kSlots);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(std::string(late->bytes.begin(), late->bytes.end()), "taken");
}

TEST_F(Grid, TwoInterfacesEachWithItsReceiver) {
  if (RunCurrentTestInGridNamespace(2)) return;
  auto peer = StartPeer({"10.77.0.2", "10.77.1.2"});
  QornLibGrid* g = QornLibGrid::Get(8209);
  ASSERT_EQ(g->CountInterfaces(), 2);
  EXPECT_FALSE(peer->Expect({"heard 8209 10.77.0.2 10.77.0.1 " + kIdentityQueryHex}).empty());
  EXPECT_FALSE(peer->Expect({"heard 8209 10.77.1.2 10.77.1.1 " + kIdentityQueryHex}).empty());
  // Each interface's query carries its own address, and goes out on its own link only.
  std::thread asking([&] { g->Query("two", 3, 200); });
  HeardQuery a = ParseQuery(peer->Expect({"heard 8209 10.77.0.2 10.77.0.1 " + Hex(std::string("QORNQRYR"))}));
  HeardQuery b = ParseQuery(peer->Expect({"heard 8209 10.77.1.2 10.77.1.1 " + Hex(std::string("QORNQRYR"))}));
  asking.join();
  EXPECT_EQ(a.address, AddressBytes("10.77.0.1"));
  EXPECT_EQ(b.address, AddressBytes("10.77.1.1"));
  EXPECT_EQ(a.id, b.id);
  EXPECT_TRUE(peer->Expect({Hex(std::string("QORNQRYR"))}, 200).empty());
}

TEST_F(Grid, FloodsOfIdentitiesAndEntriesAreCapped) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = StartPeer();
  QornLibGrid* g = QornLibGrid::Get(8209);
  ASSERT_FALSE(peer->Expect({kIdentityQueryHex}).empty());
  // Datagrams of a flood can be lost on a loaded (or instrumented) machine: each flood goes again until
  // the count is full.
  bool full = false;
  for (int round = 0; round < 64 && !full; ++round) {
    ASSERT_TRUE(peer->Command("flood-idrp 8209 10000", 30000));
    full = WaitUntil([&] { return g->CountNodes() == QornLibGrid::kMaxNodes; }, 5000);
  }
  ASSERT_TRUE(full) << g->CountNodes();
  EXPECT_EQ(g->CountNodes(), QornLibGrid::kMaxNodes);
  // Identities of the first flood still being taken in can push the peer's node out and back in, so the
  // entries are looked for on whichever node holds them.
  const auto fullest = [&] {
    std::shared_ptr<QornLibGridNode> best;
    for (i32 i = 0; std::shared_ptr<QornLibGridNode> n = g->GetNodeAt(i); ++i) {
      if (!best || n->CountEntries() > best->CountEntries()) best = n;
    }
    return best;
  };
  std::shared_ptr<QornLibGridNode> node;
  for (int round = 0; round < 64 && !(node && node->CountEntries() == QornLibGrid::kMaxEntries); ++round) {
    ASSERT_TRUE(peer->Command("flood-rind 8209 k 400", 30000));
    (void)WaitUntil([&] {
      node = fullest();
      return node && node->CountEntries() == QornLibGrid::kMaxEntries;
    }, 2000);
  }
  ASSERT_TRUE(node);
  EXPECT_EQ(node->CountEntries(), QornLibGrid::kMaxEntries);
  EXPECT_LE(g->StoredBytes(), QornLibGrid::kMaxStoreBytes);

  // Entries of 7000 bytes: the node keeps the newest within its byte bound. The marker sent after each
  // flood (again until it is heard) shows the flood has been taken in. Datagrams of a flood can be lost
  // on a loaded machine, so floods follow until enough large entries have come to reach the byte bound.
  for (int round = 0; round < 64 && node->CountEntries() == QornLibGrid::kMaxEntries; ++round) {
    ASSERT_TRUE(peer->Command("flood-rind 8209 k 200 7000", 30000));
    const std::string marker = "last" + std::to_string(round);
    ASSERT_TRUE(WaitUntil([&] {
      node = fullest();
      if (node && node->GetEntry(0) && node->GetEntry(0)->name() == marker) return true;
      peer->Command("send 8209 " + Entry(marker, "k"));
      return false;
    }, 10000));
  }
  i64 bytes = 0;
  for (i32 i = 0; std::shared_ptr<const QornLibGridNodeEntry> entry = node->GetEntry(i); ++i) bytes += entry->Cost();
  EXPECT_LE(bytes, QornLibGrid::kMaxNodeEntryBytes);
  EXPECT_GT(bytes, QornLibGrid::kMaxNodeEntryBytes - 2 * 8000) << "the bound, not the count, decided";
  EXPECT_LT(node->CountEntries(), QornLibGrid::kMaxEntries);
  EXPECT_LE(g->StoredBytes(), QornLibGrid::kMaxStoreBytes);
}

class BareGrid : public QornLibGrid {
 public:
  BareGrid() : QornLibGrid(9999) {}
};

std::vector<u8> Bytes(const std::string& hex) { return FromHex(hex); }

void Feed(QornLibGrid* g, const std::string& hex, u32 from) {
  const std::vector<u8> bytes = Bytes(hex);
  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  sender.sin_addr.s_addr = htonl(from);
  g->HandleDatagram(nullptr, bytes.data(), static_cast<i32>(bytes.size()), sender);
}

std::string BigEntry(i32 n, const std::string& key) {
  return Datagram("RIND", [&](QornLibClient& r) {
    r.AddCString(3, ("entry-" + std::to_string(n)).c_str());
    r.AddString(11, std::vector<u8>(7900, 'p').data(), 7900);
    r.AddCString(26, key.c_str());
  });
}

TEST(GridStore, ManyPeersWithFullEntriesStayWithinTheBytesOldestFirst) {
  // Peers of many addresses, each filling its node's entry bound: the grid keeps its byte bound by
  // dropping the oldest peers, and an entry handed out before its node went stays readable.
  BareGrid g;
  std::shared_ptr<const QornLibGridNodeEntry> held;
  std::shared_ptr<QornLibGridNode> first;
  constexpr u32 kPeers = 80;
  for (u32 peer = 0; peer < kPeers; ++peer) {
    const u32 address = 0x0A000000u + peer;
    Feed(&g, Identity("peer-" + std::to_string(peer), "k"), address);
    for (i32 e = 0; e < 40; ++e) Feed(&g, BigEntry(e, "k"), address);
    if (peer == 0) {
      first = g.GetNodeAt(0);
      ASSERT_NE(first, nullptr);
      held = first->GetEntry(0);
      ASSERT_NE(held, nullptr);
      EXPECT_LT(first->CountEntries(), 40) << "the node's own byte bound";
    }
    ASSERT_LE(g.StoredBytes(), QornLibGrid::kMaxStoreBytes) << peer;
  }
  const i32 kept = g.CountNodes();
  EXPECT_LT(kept, static_cast<i32>(kPeers));
  EXPECT_GT(g.StoredBytes(), QornLibGrid::kMaxStoreBytes / 2);
  EXPECT_EQ(g.GetNodeAt(kept - 1)->name(), "peer-" + std::to_string(kPeers - 1));
  EXPECT_EQ(g.GetNodeAt(0)->name(), "peer-" + std::to_string(kPeers - static_cast<u32>(kept)));
  // Dropped from the grid, still whole for its holder.
  EXPECT_EQ(first->name(), "peer-0");
  EXPECT_EQ(std::string(held->GetPart(1)).size(), 7900u);
  // Refreshing a kept peer's identity keeps the count of its bytes right.
  Feed(&g, Identity("peer-" + std::to_string(kPeers - 1), "k", std::string(60, 'T')), 0x0A000000u + kPeers - 1);
  EXPECT_EQ(g.GetNodeAt(kept - 1)->text(), std::string(60, 'T'));
  EXPECT_LE(g.StoredBytes(), QornLibGrid::kMaxStoreBytes);
}



// The grid of 8310, server discovery and a socket set up as the launcher's LAN scan sets up its own
// (bound to its group, multicast-all off) share the port: each hears only its own datagrams.
TEST_F(Grid, PortSharedByGridDiscoveryAndLauncherScan) {
  if (RunCurrentTestInGridNamespace()) return;
  auto peer = StartPeer({"10.77.0.2"}, {});
  QornLibGrid* g = QornLibGrid::Get(8310);
  const int discovery = QornLibHost::OpenNudgeSocket();
  ASSERT_GE(discovery, 0);
  const in_addr_t launcherGroup = grid::ParseIpv4("239.192.6.83");
  const int launcher = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int on = 1, off = 0;
  setsockopt(launcher, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(launcher, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(8310);
  bound.sin_addr.s_addr = launcherGroup;
  ASSERT_EQ(bind(launcher, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = launcherGroup;
  join.imr_interface.s_addr = grid::ParseIpv4("10.77.0.1");
  ASSERT_EQ(setsockopt(launcher, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
  ASSERT_TRUE(WaitUntil([&] { return g->GetInterface(0) && g->GetInterface(0)->ready(); }));
  // Drain what each has heard of its own start-up.
  u8 buffer[9000];
  while (recv(discovery, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
  }

  ASSERT_TRUE(peer->Command("sendto 239.192.6.99 8310 " + Identity("gridpeer", "k")));
  ASSERT_TRUE(peer->Command("sendto 239.192.6.83 8310 " + Hex(std::string("SRCHlauncher"))));
  ASSERT_TRUE(peer->Command("sendto 10.77.0.1 8310 " + Hex(std::string("IDRPunicast"))));
  ASSERT_TRUE(WaitUntil([&] { return g->CountNodes() == 1; }));
  // The other two have arrived where they belong (the grid would have heard them by then too).
  for (int fd : {launcher, discovery}) {
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
  }
  EXPECT_EQ(g->CountNodes(), 1);
  EXPECT_EQ(QornLibGrid::GetNode(8310, 0)->name(), "gridpeer");
  std::vector<std::string> launcherHeard, discoveryHeard;
  ssize_t n;
  while ((n = recv(launcher, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
    launcherHeard.emplace_back(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  while ((n = recv(discovery, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
    discoveryHeard.emplace_back(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  EXPECT_EQ(launcherHeard, std::vector<std::string>{"SRCHlauncher"});
  EXPECT_EQ(discoveryHeard, std::vector<std::string>{"IDRPunicast"});
  close(launcher);
}

// The receivers alive now (they carry the grid's thread name).
size_t CountReceivers() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("lw-grid-", 0) == 0) ++n;
  }
  return n;
}

TEST_F(Grid, ShutdownEndsTheReceivers) {
  if (RunCurrentTestInGridNamespace(2)) return;
  QornLibGrid* g = QornLibGrid::Get(8209);
  ASSERT_TRUE(WaitUntil([&] { return g->GetInterface(0) && g->GetInterface(0)->ready(); }));
  QornLibGrid::Get(8310);
  EXPECT_EQ(CountReceivers(), 4u);  // two interfaces on each of two grids
  QornLibGrid::ShutdownAll();
  EXPECT_EQ(QornLibGrid::Find(0), nullptr);
  // A joined thread may linger in the task list for a moment after it ended.
  EXPECT_TRUE(WaitUntil([&] { return CountReceivers() == 0; })) << CountReceivers();
  // A new grid after the shutdown works as the first did.
  auto peer = StartPeer();
  QornLibGrid::Get(8209);
  EXPECT_FALSE(peer->Expect({kIdentityQueryHex}).empty());
}

TEST(GridIds, RequestIdsWrapToOneAndNeverZero) {
  lw::transport::testing::SetGridRequestCounter(0xFFFFFFFEu);
  EXPECT_EQ(QornLibGrid::NextRequestId(), 0xFFFFFFFFu);
  EXPECT_EQ(QornLibGrid::NextRequestId(), 1u);
  EXPECT_EQ(QornLibGrid::NextRequestId(), 2u);
  lw::transport::testing::SetGridRequestCounter(QornLibGrid::kFirstRequestCounter);
}

TEST(GridIds, NodeGlobalIdFromMacAddress) {
  const u32 pid = static_cast<u32>(getpid());
  struct Case {
    const char* mac;
    std::vector<u32> words;
    i32 result;
  } cases[] = {
      {"01-02-00-00-00-07", {7, 3, 65538, 7, pid, 0, 0, 0}, static_cast<i32>(pid)},
      {"AB-CD-12-34-56-78", {7, 3, 0xAB00CD, 0x12345678, pid, 0, 0, 0}, static_cast<i32>(pid)},
      {nullptr, {7, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"01-02-03", {7, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"", {7, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    u32 id[8];
    EXPECT_EQ(MakeNodeGlobalIdFrom(c.mac, id), c.result) << (c.mac ? c.mac : "null");
    EXPECT_EQ(std::vector<u32>(id, id + 8), c.words) << (c.mac ? c.mac : "null");
  }
}

TEST(GridEntry, SetPartLengths) {
  QornLibGridNodeEntry e;
  e.SetPart(1, "abcdef", 3);
  e.SetPart(2, "whole", -1);
  e.SetPart(3, "none", 0);
  e.SetPart(7, "ignored", -1);
  e.SetExtra("extra text", 5);
  EXPECT_STREQ(e.GetPart(1), "abc");
  EXPECT_STREQ(e.GetPart(2), "whole");
  EXPECT_EQ(e.GetPart(3), nullptr);
  EXPECT_EQ(e.GetPart(7), nullptr);
  EXPECT_EQ(e.CountParts(), 2);
  EXPECT_EQ(e.extra(), "extra");
  e.SetPart(1, nullptr, -1);
  EXPECT_EQ(e.GetPart(1), nullptr);
}

}  // namespace
}  // namespace lw::transport
