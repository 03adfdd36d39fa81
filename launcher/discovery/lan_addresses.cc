/*
 * Walks the kernel's interface list once and keeps the IPv4 addresses that pass the filters.
 */
#include "launcher/discovery/lan_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "launcher/discovery/discovery_wire.h"

namespace lw::launcher {

std::vector<u32> LanAddresses() {
  std::vector<u32> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr && out.size() < static_cast<size_t>(kMaxLocalAddresses); a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    u32 address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    // Catches a 127/8 address on an interface that lacks the loop-back flag.
    if ((ntohl(address) >> 24) == 127) continue;
    out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace lw::launcher
