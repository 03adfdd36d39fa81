// The local IPv4 addresses the discovery service searches from: up, able to multicast, outside 127/8,
// in the kernel's interface order, at most 32. (A host-name lookup would give the loop-back alias that
// many systems list for their own name.) Safe from any thread.
#pragma once

#include <vector>

#include "platform/types.h"

namespace lw::launcher {

// Addresses as sockets hold them (first octet in the low byte). Empty when the kernel cannot be asked.
std::vector<u32> LanAddresses();

}  // namespace lw::launcher
