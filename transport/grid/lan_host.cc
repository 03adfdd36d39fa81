// The hosts' side of the LAN: the local grid host and its road, server discovery, the nudge socket and
// flooding.
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "records/codec/byte_range.h"
#include "transport/client_trace.h"
#include "transport/grid/grid_wire.h"
#include "transport/grid/qorn_lib_grid.h"
#include "transport/grid/udp_group.h"
#include "transport/qorn_lib_host.h"

namespace lw::transport {
namespace {

// The loop runs while the budget is at least 0, so this allows 141 quiet polls, each sleeping 1
// ms.
constexpr i32 kDiscoveryPolls = 140;
constexpr i32 kMaxDiscoveredPerCall = 256;
// The list as a whole, across calls that do not clear it.
constexpr i32 kMaxDiscovered = 1024;
constexpr i64 kMaxDiscoveredBytes = 4 * 1024 * 1024;
// Bounds a call even when a stream of answers keeps the poll budget from running down.
constexpr auto kDiscoveryDeadline = std::chrono::seconds(2);
constexpr i32 kGridDefaultTimeoutMs = 30000;

// Lock order: discovering is taken before lock, so code holding lock must not start a discovery.
struct LanState {
  std::mutex lock;  // the list and the local grid host
  std::vector<QornLibHost*> discovered;  // newest first
  i64 discoveredBytes = 0;               // what the listed hosts cost (DiscoveredCost)
  QornLibHost* localGridHost = nullptr;
  std::mutex discovering;  // one discovery at a time: they share the socket
  std::once_flag socketOnce;
  int socket = -1;
};

LanState& Lan() {
  static LanState* state = new LanState;  // lives to the end of the process
  return *state;
}

// What one listed host costs: the object and the name the answer gave it.
i64 DiscoveredCost(const QornLibHost* host) {
  // Added when a host is listed and subtracted when it is dropped, so a listed host's name must
  // not change in between or discoveredBytes would drift.
  return static_cast<i64>(sizeof(QornLibHost) + sizeof(HostSetup) + sizeof(HostSpec)) +
         static_cast<i64>(host->name().size());
}

in_addr_t DiscoveryGroup() {
  static const in_addr_t group = grid::ParseIpv4(grid::kDiscoveryGroup);
  return group;
}

}  // namespace

// ---- The local grid host and its road ----

QornLibHost* QornLibHost::LocalGridHost() {
  // Each call makes another host, which replaces the remembered one; LocalGridHostOnce is the call
  // that reuses it.
  QornLibHost* host = NewKnownHost();
  // Makes sure the grid exists, because grid() only looks it up by port.
  QornLibGrid::Get(grid::kHostGridPort);
  host->gridPort_ = grid::kHostGridPort;
  LanState& lan = Lan();
  std::lock_guard<std::mutex> lock(lan.lock);
  lan.localGridHost = host;
  return host;
}

// Checks for a remembered host, then queues on a second mutex and checks again, so that threads
// arriving together here end up with one host.
QornLibHost* QornLibHost::LocalGridHostOnce() {
  LanState& lan = Lan();
  {
    std::lock_guard<std::mutex> lock(lan.lock);
    if (lan.localGridHost) return lan.localGridHost;
  }
  static std::mutex making;
  std::lock_guard<std::mutex> once(making);
  {
    // Another thread may have made the host while this one waited for making.
    std::lock_guard<std::mutex> lock(lan.lock);
    if (lan.localGridHost) return lan.localGridHost;
  }
  // lan.lock must be free by now: LocalGridHost takes it itself, and std::mutex is not recursive.
  return LocalGridHost();
}

QornLibHost* QornLibHost::CreateGridHost(i32 gridFlag, const char* login1) {
  if (gridFlag) {
    QornLibGrid* g = QornLibGrid::Get(grid::kHostGridPort);
    // Interfaces are numbered from 0 up to the first null. The 8 is the query's length without its
    // NUL.
    for (i32 i = 0; QornLibGridInterface* iface = g->GetInterface(i); ++i) iface->Send(grid::kIdentityQuery, 8);
  }
  QornLibHost* host = NewKnownHost();
  host->ownership_ = kOwnedByCreate;
  host->ChangeSetup([&](HostSetup& setup) {
    setup.login1 = login1 ? login1 : "";
    if (gridFlag) setup.spec->Parse("grid");  // the new host's own chain, not published yet
  });
  return host;
}

// Looked up at each call, so the result is null when the host has no grid port or no grid is found
// for it.
QornLibGrid* QornLibHost::grid() const { return gridPort_ ? QornLibGrid::Find(gridPort_) : nullptr; }

// Returns whether this road dealt with the request; *result is set only then. False leaves the
// caller free to try another road.
bool QornLibHost::GridRoad(records::QornLibClient* client, records::QornLibRequestAddress* address,
                           const u8* request, i32 length, i32* result) {
  QornLibGrid* peers = grid();
  if (!peers) return false;
  Trace("\nGrid Mode\n");
  // Either of the two low bits asks for sending without waiting for a reply. A request of 8001
  // bytes gives result 0 but still returns true, so it counts as dealt with.
  if (address && (address->word0 & 3)) {
    *result = length > grid::kMaxQueryPayload ? 0 : (peers->SendToAll(request, length) > 0 ? 1 : 0);
    return true;
  }
  // Only a negative word1 or a missing address selects the 30 seconds; 0 is passed on as 0.
  const i32 timeout = address && address->word1 >= 0 ? address->word1 : kGridDefaultTimeoutMs;
  std::unique_ptr<QornLibGridReply> reply = peers->Query(request, length, timeout);
  if (!reply) return false;
  *result = client->AppendReply(records::ByteRange(reply->data(), reply->length()));
  return true;
}

// ---- Discovery ----

int QornLibHost::OpenNudgeSocket() {
  LanState& lan = Lan();
  // Opened once per process; later calls get the same result, even if opening failed.
  std::call_once(lan.socketOnce, [&] { lan.socket = grid::OpenDiscoverySocket(grid::kDiscoveryPort, DiscoveryGroup()); });
  return lan.socket;
}

// Sends exactly four bytes, so the argument must point to at least four.
i32 QornLibHost::SendNudge(const u8* bytes) {
  const i32 n = grid::SendDatagram(OpenNudgeSocket(), bytes, 4, DiscoveryGroup(), grid::kDiscoveryPort);
  return n < 0 ? errno : n;
}

// Asks the group once, then collects answers until a limit is reached. The result is the length of
// the whole list, including hosts kept from earlier calls, not the number found now.
i32 QornLibHost::Discover(i32 clear) {
  LanState& lan = Lan();
  std::lock_guard<std::mutex> one(lan.discovering);
  if (clear) {
    std::vector<QornLibHost*> old;
    {
      std::lock_guard<std::mutex> lock(lan.lock);
      // Swapped out under the lock and deleted after it, so no host is destroyed while the lock is
      // held. Pointers handed out for these hosts end here.
      old.swap(lan.discovered);
      lan.discoveredBytes = 0;
    }
    for (QornLibHost* h : old) delete h;
  }
  const int fd = OpenNudgeSocket();
  grid::SendDatagram(fd, grid::kDiscoveryQuery, 4, DiscoveryGroup(), grid::kDiscoveryPort);
  const auto deadline = plat::MonotonicClock::now() + kDiscoveryDeadline;
  i32 budget = kDiscoveryPolls;
  i32 made = 0;
  std::vector<u8> buffer(grid::kReceiveSize);
  while (budget >= 0 && made < kMaxDiscoveredPerCall && plat::MonotonicClock::now() < deadline) {
    std::fill(buffer.begin(), buffer.end(), 0);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Without a socket each round counts as a quiet poll, so the call still ends by its budget.
    // MSG_DONTWAIT makes recvfrom return at once when nothing has arrived.
    const ssize_t n = fd < 0 ? -1
                             : recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
    // The length test comes first, so a failed or short receive is not compared.
    if (n < 4 || std::memcmp(buffer.data(), "IDRP", 4) != 0) {
      plat::SleepMs(1);
      --budget;
      continue;
    }
    grid::DiscoveryAnswer answer;
    // Malformed answers and those from non-servers skip the sleep and use no poll; the deadline
    // limits them.
    if (!grid::ReadDiscoveryAnswer(buffer.data(), static_cast<i32>(n), &answer) || !answer.server) continue;
    const u8* a = reinterpret_cast<const u8*>(&from.sin_addr.s_addr);
    char text[48];
    std::snprintf(text, sizeof text, "host(%u.%u.%u.%u:%u)", a[0], a[1], a[2], a[3], grid::kDiscoveryPort);
    QornLibHost* host = NewKnownHost();
    host->SetName(answer.name.c_str());
    host->ChangeSetup([&](HostSetup& setup) { setup.spec->Parse(text); });
    std::vector<QornLibHost*> dropped;
    {
      std::lock_guard<std::mutex> lock(lan.lock);
      // The host is named and set up before it is listed, since GetDiscovered can hand it to
      // another thread from here on.
      lan.discovered.insert(lan.discovered.begin(), host);
      lan.discoveredBytes += DiscoveredCost(host);
      // However often the LAN is asked, the list keeps the newest answers within its bounds.
      while (lan.discovered.size() > 1 &&
             (lan.discovered.size() > static_cast<size_t>(kMaxDiscovered) || lan.discoveredBytes > kMaxDiscoveredBytes)) {
        // A 1025th host pushes out one from the back. The size test in the loop keeps the host
        // just added, whatever its cost.
        QornLibHost* oldest = lan.discovered.back();
        lan.discovered.pop_back();
        lan.discoveredBytes -= DiscoveredCost(oldest);
        dropped.push_back(oldest);
      }
    }
    for (QornLibHost* h : dropped) delete h;
    ++made;
  }
  std::lock_guard<std::mutex> lock(lan.lock);
  return static_cast<i32>(lan.discovered.size());
}

// The list keeps ownership: the pointer is good until a Discover call clears the list or drops
// that host. The lock covers only the lookup.
QornLibHost* QornLibHost::GetDiscovered(i32 index) {
  LanState& lan = Lan();
  std::lock_guard<std::mutex> lock(lan.lock);
  if (index < 0 || static_cast<size_t>(index) >= lan.discovered.size()) return nullptr;
  return lan.discovered[static_cast<size_t>(index)];
}

void QornLibHost::GetAddressText(char* buffer, i32 size) {
  if (!buffer || size <= 0) return;
  // Holding the shared pointer keeps this setup alive while its host name is printed.
  const std::shared_ptr<const HostSetup> setup = Setup();
  std::snprintf(buffer, static_cast<size_t>(size), "%s:%" PRId32, setup->spec->hostName(), setup->spec->port());
}

void QornLibHost::GetName(char* buffer, i32 size) const {
  if (!buffer || size <= 0) return;
  // Cuts to fit and always ends with a NUL: size 4 turns "Second" into "Sec".
  std::snprintf(buffer, static_cast<size_t>(size), "%s", name_.c_str());
}

// ---- Flooding ----

namespace {

i32 SendIdentityQueryOnPort(i32 port) {
  i32 sent = 0;
  for (QornLibGrid* g : QornLibGrid::List()) {
    // Port 0 matches every grid. With two grids of two interfaces each it returns 4; a port
    // without a grid returns 0.
    if (port != 0 && g->port() != static_cast<u32>(port)) continue;
    g->SendIdentityQueryNow();
    sent += g->CountInterfaces();
  }
  return sent;
}

}  // namespace

i32 SendIdentityQuery(const HostSpec& spec) { return SendIdentityQueryOnPort(spec.port()); }

// Only the request's length matters here: what goes out is the identity query, not the request's
// bytes.
i32 QornLibHost::Flood(records::QornLibClient* request) {
  if (!request) return 0;
  const std::shared_ptr<const HostSetup> setup = Setup();
  const u32 flags = setup->spec->flags();
  // Needs the LAN flag set and bit 4 clear.
  if (!(flags & HostSpec::kFlagLan) || (flags & 4)) return 0;
  // Both grids are brought up before the length check, so even a request of 481 bytes, which sends
  // nothing, leaves them running.
  QornLibGrid::Get(grid::kHostGridPort);
  QornLibGrid::Get(grid::kDiscoveryPort);
  if (request->GetTxLength() > grid::kMaxFloodRequest) return 0;
  return SendIdentityQueryOnPort(setup->spec->port());
}

void FloodClient(records::QornLibClient* client) {
  if (!client) return;
  QornLibHost* host = QornLibHost::FromRecordsHost(client->GetHost());
  if (!host) return;
  if (client->GetTraceFlags() & 1u) {
    // Held across the stamp, heading and dump so that they stay together in the trace, and
    // released before flooding starts.
    std::lock_guard<std::mutex> lock(ClientTraceLock());
    if (FILE* f = ClientTraceStream()) {
      TraceTimeStamp(f);
      fputs("\nFlooding\n", f);
      TraceHexDump(f, client->GetTxBuffer(), client->GetTxLength());
      fflush(f);
    }
  }
  host->Flood(client);
}

// A record already begun is left alone and tag is ignored; either way the current length comes
// back, 8 for a fresh header.
i32 StartRecordIfEmpty(records::QornLibClient* client, const char* tag) {
  if (!client) return 0;
  if (client->GetTxLength() > 0) return client->GetTxLength();
  client->StartRecord(tag);
  return client->GetTxLength();
}

}  // namespace lw::transport
