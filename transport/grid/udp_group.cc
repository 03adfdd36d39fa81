/*
 * Opens and configures the UDP sockets, sends single datagrams through them and lists the local
 * IPv4 addresses. Callers take an address from LocalIpv4Addresses, hand it to OpenGroupSocket and
 * pass the descriptor to SendDatagram; closing it is up to them. The state shared between calls is
 * the replaceable address source, kept under g_source_lock. Addresses are in network byte order
 * throughout, while ports are in host order and converted here.
 */
#include "transport/grid/udp_group.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace lw::transport::grid {
namespace {

// Held while the source runs, so a replacement cannot delete it in mid-call. The lock is not
// recursive: a source must not call LocalIpv4Addresses or SetLocalAddressSource.
std::mutex g_source_lock;
std::function<std::vector<in_addr_t>()>* g_source = nullptr;

void SetInt(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

std::vector<in_addr_t> LocalIpv4Addresses() {
  {
    std::lock_guard<std::mutex> lock(g_source_lock);
    if (g_source) return (*g_source)();
  }
  std::vector<in_addr_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the null test has to come before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
    const in_addr_t address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if (address == loopback) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

int OpenGroupSocket(in_addr_t group, u16 port, in_addr_t interfaceAddress) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  // Binding to the group address rather than to any address is what keeps unicast to the same port
  // out of this socket.
  bound.sin_addr.s_addr = group;
  bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  SetInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
  // Loops sent datagrams back, so members of the group on this same machine hear them too.
  SetInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  SetInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, kMulticastTtl);
  in_addr out{};
  out.s_addr = interfaceAddress;
  // Picks the interface for sending; the join below governs receiving alone, and without this the
  // system would choose the way out.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = group;
  join.imr_interface.s_addr = interfaceAddress;
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
  return fd;
}

int OpenDiscoverySocket(u16 port, in_addr_t group) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  bound.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  SetInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
  SetInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, kMulticastTtl);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = group;
  join.imr_interface.s_addr = htonl(INADDR_ANY);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
  return fd;
}

i32 SendDatagram(int fd, const void* data, i32 length, in_addr_t address, u16 port) {
  // A negative length would turn into a huge size_t in the call below.
  if (fd < 0 || length < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  const ssize_t n = sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
  return n < 0 ? -1 : static_cast<i32>(n);
}

in_addr_t ParseIpv4(const char* text) {
  in_addr a{};
  return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : htonl(INADDR_NONE);
}

}  // namespace lw::transport::grid

namespace lw::transport::testing {

void SetLocalAddressSource(std::function<std::vector<in_addr_t>()> source) {
  std::lock_guard<std::mutex> lock(grid::g_source_lock);
  delete grid::g_source;
  // An empty function leaves the pointer null, which brings back the system's own list.
  grid::g_source = source ? new std::function<std::vector<in_addr_t>()>(std::move(source)) : nullptr;
}

}  // namespace lw::transport::testing
