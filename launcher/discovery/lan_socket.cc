/*
 * Opens, configures and binds the pair of UDP sockets for one local address, then moves single
 * datagrams through them. Setup runs in a fixed order: options that affect binding, the bind with
 * its retries, non-blocking mode, and last the multicast settings. Sends and reads take a bare
 * descriptor and keep no state, so the entry alone owns the sockets.
 */
#include "launcher/discovery/internal/lan_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "launcher/discovery/discovery_wire.h"

namespace lw::launcher::internal {

namespace {

constexpr i32 kBindRetryMs = 1200;
constexpr i32 kMulticastBindLimitMs = 180000;
constexpr i32 kUnicastBindLimitMs = 7000;

sockaddr_in SocketAddress(u32 address, u16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

void BindWithRetry(int fd, u32 address, u16 port, i32 limit_ms, const std::function<void(i32)>& sleep_ms) {
  sockaddr_in a = SocketAddress(address, port);
  // Gives up once another wait would pass the limit. With 7000 ms it tries at 0, 1200, 2400, 3600,
  // 4800 and 6000 and then returns, since 7200 exceeds 7000. The caller is not told of the
  // failure.
  for (i32 waited = 0;; waited += kBindRetryMs) {
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return;
    if (waited + kBindRetryMs > limit_ms) return;
    sleep_ms(kBindRetryMs);
  }
}

void SetOption(int fd, int level, int name, int value) { (void)setsockopt(fd, level, name, &value, sizeof value); }

void MakeNonBlocking(int fd) {
  // The present flags are read first so that setting O_NONBLOCK does not clear the others.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

u32 GroupAddress() { return inet_addr(kDiscoveryGroup); }
u32 LoopbackAddress() { return htonl(INADDR_LOOPBACK); }
u32 BroadcastAddress() { return htonl(INADDR_BROADCAST); }

bool SetUpAddressEntry(AddressEntry* entry, const std::function<void(i32 ms)>& sleep_ms) {
  entry->multicast.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  entry->unicast.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int m = entry->multicast.Get();
  const int u = entry->unicast.Get();
  for (int fd : {m, u}) {
    if (fd < 0) continue;
    // Has to be set before the bind: the multicast socket of each entry binds the same group
    // address and port.
    SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    SetOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  }
  if (m >= 0) {
    // Without this the socket would also hear the group joined on other interfaces by its siblings
    // (and by any other socket of the host bound to the port).
    SetOption(m, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    // Blocks the calling thread between tries, for up to three minutes in total if the port stays
    // taken.
    BindWithRetry(m, GroupAddress(), kDiscoveryGroupPort, kMulticastBindLimitMs, sleep_ms);
    MakeNonBlocking(m);
  }
  if (u >= 0) {
    SetOption(u, SOL_SOCKET, SO_BROADCAST, 1);
    BindWithRetry(u, entry->address, kDiscoveryUnicastPort, kUnicastBindLimitMs, sleep_ms);
    MakeNonBlocking(u);
  }
  if (m < 0) return false;
  int ttl = kDiscoveryTtl;
  // Only this option decides the result. A failed join is recorded in entry->joined and still
  // returns true, so callers must look at both.
  bool ready = setsockopt(m, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
  ip_mreqn membership{};
  membership.imr_multiaddr.s_addr = GroupAddress();
  membership.imr_address.s_addr = entry->address;
  entry->joined = setsockopt(m, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
  // Sends leave this address's interface, with this address as their source.
  in_addr source{};
  source.s_addr = entry->address;
  (void)setsockopt(m, IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source);
  return ready;
}

bool SendDatagram(int fd, const std::vector<u8>& bytes, u32 address, u16 port) {
  if (fd < 0 || bytes.empty()) return false;
  sockaddr_in a = SocketAddress(address, port);
  // MSG_DONTWAIT makes a full send buffer a failure instead of a wait; a short count is also
  // reported as false.
  return sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
                sizeof a) == static_cast<ssize_t>(bytes.size());
}

i32 ReceiveDatagram(int fd, u8* buffer, i32 size, u32* sender) {
  if (fd < 0) return -1;
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  ssize_t n = recvfrom(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                       &from_length);
  // An empty datagram gives 0, which differs from the -1 for nothing waiting or an error; *sender
  // is left untouched on -1.
  if (n < 0) return -1;
  *sender = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
  return static_cast<i32>(n);
}

}  // namespace lw::launcher::internal
