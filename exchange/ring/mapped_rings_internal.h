// The count the ring's own operations check what they remember of a ring's pages against. Not installed:
// the library alone reads it, and a program's inline code must not reach a name the library keeps to
// itself.
#pragma once

#include <atomic>

#include "platform/types.h"

namespace lw::exchange::internal {

// Moves on whenever an owner of mapped rings comes or goes: what a thread found out about a ring's pages
// holds only under the count it found it under (a ring mapped anew where another was then starts afresh).
extern std::atomic<u64> g_mapped_rings_changed;
inline u64 MappedRingsChanged() { return g_mapped_rings_changed.load(std::memory_order_acquire); }

}  // namespace lw::exchange::internal
