// What the discovery service puts on the LAN: one record (records/codec/record_format.h) per UDP
// datagram, multicast to a fixed group and, where the group cannot be joined, sent to a unicast port.
//
//   "SRCH"  99  'E'  the searcher's tick count when it built the search (30202 when the count is 0)
//           104 's'  the search's instance id (32 base-32 characters)
//   "PROG"  101 'E'  1 (the default program record)
//           102 's'  build date and time, "Feb  4 2021 19:04:40"
//           103 'E'  process id
//   kept "PROG", "HOST", "DBID", "KNSY":
//           200 'E'  the sender's IPv4 address as the socket reported it (first octet in the low byte)
//           201 '.'  ("PROG" only) local time of receipt
// The receiver owns fields 200 and 201: whatever a sender put there is dropped before they are added.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::launcher {

inline constexpr const char* kDiscoveryGroup = "239.192.6.83";
inline constexpr u16 kDiscoveryGroupPort = 8310;
inline constexpr u16 kDiscoveryUnicastPort = 8313;
inline constexpr i32 kDiscoveryTtl = 5;
inline constexpr i32 kDatagramBufferSize = 8192;
inline constexpr i32 kMaxLocalAddresses = 32;

inline constexpr u32 kFieldTick = 99;
inline constexpr u32 kFieldProgram = 101;
inline constexpr u32 kFieldBuildDate = 102;
inline constexpr u32 kFieldProcessId = 103;
inline constexpr u32 kFieldInstanceId = 104;
inline constexpr u32 kFieldFromIp = 200;
inline constexpr u32 kFieldReceived = 201;

// Store bounds: the kept lists shrink from above 250 to 200, the program map is emptied above 500, the
// search ids keep the newest 1000.
inline constexpr size_t kKeptListHigh = 250;
inline constexpr size_t kKeptListLow = 200;
inline constexpr size_t kProgramMapMax = 500;
inline constexpr size_t kSearchIdsMax = 1000;

// The build date and time in the layout above (this library's own build).
const char* DiscoveryBuildDateTime();

// Milliseconds since the system started, truncated to 32 bits.
u32 MonotonicTickMs();

// Clears `out` and writes a search with the given tick (0 becomes 30202) and instance id.
void MakeSearchRecord(records::QornLibClient* out, u32 tick, const std::string& instance_id);

// Clears `out` and writes the default program record of this process.
void MakeDefaultProgramRecord(records::QornLibClient* out);

// "a.b.c.d" of an address held as the socket holds it (first octet in the low byte).
std::string DottedAddress(u32 address);

}  // namespace lw::launcher
