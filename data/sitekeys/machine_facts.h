// What binds an active site key to this computer: its host name, the identity of a file, and the local
// IPv4 address a new site records. Read afresh on every call (a test may change the host name in a
// namespace of its own).
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::data {

// The full host name (not cut to a short form); false when it cannot be had.
bool ComputerName(std::string* name);

// The file's index (inode number) as a high and a low 32-bit word; false when the file cannot be asked.
bool FileIndexWords(const std::string& path, u32* high, u32* low);

// The first IPv4 address of an interface that is up and not loopback, its four bytes in network order
// as they lie in memory; false when there is none. Opens no connection.
bool LocalIpv4Address(u32* address);

}  // namespace lw::data
