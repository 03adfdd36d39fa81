// The UDP sockets of the LAN grid and of server discovery, and the local IPv4 interfaces they use.
//
// Several subsystems of one process bind the same port (8310 carries a grid, server discovery and the
// launcher's LAN scan), so every socket here turns IP_MULTICAST_ALL off: a socket hears only the groups
// it joined itself, and only on the interface it joined them on.
//   - A grid socket is bound to its group and port, joined on one interface and sends through it: it
//     hears that group on that interface and no unicast at all.
//   - The discovery socket is bound to the port on every address and joined to the discovery group on
//     the default interface: it alone hears unicast answers sent to the port.
//
// Thread-safe: functions over file descriptors the caller owns.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <vector>

#include "platform/types.h"

namespace lw::transport::grid {

// The IPv4 addresses (network order) of the interfaces that are up and can multicast, in the order the
// system lists them, each once; 127.0.0.1 is left out.
std::vector<in_addr_t> LocalIpv4Addresses();

// The multicast time-to-live of everything sent here.
inline constexpr int kMulticastTtl = 5;

// A socket for group:port on one interface; -1 when no socket could be made. Failing to bind or join
// leaves a socket that hears nothing; the caller sees it by the silence, as on any quiet network.
int OpenGroupSocket(in_addr_t group, u16 port, in_addr_t interfaceAddress);
// The discovery socket: non-blocking, bound to port on every address, joined to group on the default
// interface (a failed join is ignored); -1 when no socket could be made.
int OpenDiscoverySocket(u16 port, in_addr_t group);

// Sends one datagram to address:port; the bytes sent, or -1.
i32 SendDatagram(int fd, const void* data, i32 length, in_addr_t address, u16 port);

in_addr_t ParseIpv4(const char* text);

}  // namespace lw::transport::grid
