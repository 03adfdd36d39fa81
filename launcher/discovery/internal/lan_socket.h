// The two UDP sockets of one local address and the sends and reads of the read thread.
//
// Multicast socket: bound to the group's address and port (a socket bound to a unicast address never
// receives the group's datagrams on Linux), with IP_MULTICAST_ALL off so that it hears only the group
// joined on its own interface, joined on that address, sending from it (IP_MULTICAST_IF), TTL 5,
// loop-back on. Unicast socket: bound to the address and the unicast port, allowed to broadcast (the
// answer's broadcast copy is refused by the kernel otherwise). Both non-blocking.
#pragma once

#include <functional>
#include <vector>

#include "platform/types.h"
#include "platform/unique_fd.h"

namespace lw::launcher::internal {

struct AddressEntry {
  plat::UniqueFd multicast;
  plat::UniqueFd unicast;
  u32 address = 0;  // first octet in the low byte
  bool search_pending = false;
  bool joined = false;
};

// Opens and sets up both sockets of `entry->address`. A bind that fails is tried again every 1200 ms
// for up to 180 s (multicast) or 7 s (unicast), through `sleep_ms`; the sockets are kept either way.
// True when the entry is ready (its time-to-live could be set).
bool SetUpAddressEntry(AddressEntry* entry, const std::function<void(i32 ms)>& sleep_ms);

// One datagram to address:port (address first octet in the low byte); false when the kernel refused it.
bool SendDatagram(int fd, const std::vector<u8>& bytes, u32 address, u16 port);

// One waiting datagram into buffer (at most size bytes; longer ones are cut); its length, or -1 when
// none waits. *sender gets the source address.
i32 ReceiveDatagram(int fd, u8* buffer, i32 size, u32* sender);

// The group's address as sockets hold it.
u32 GroupAddress();
u32 LoopbackAddress();
u32 BroadcastAddress();

}  // namespace lw::launcher::internal
