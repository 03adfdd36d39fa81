// The mall's offer to the exchange's own libraries linked with it (the request's and the server's hot
// roads): the thread's copies of the views of the rings the mall header places, read in place, with no
// call and no view copied out through one. Mall::RequestRing and its kin stay the interface for everyone
// else; these names check the copies exactly as those getters do and fall back on them.
//
// Not installed, and hidden from the shared library's exports: a program's inline code must not reach
// these names, which may change with any build.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

#include "exchange/mall/mall.h"
#include "exchange/ring/ring_buffer.h"
#include "platform/types.h"

namespace lw::exchange {

#pragma GCC visibility push(hidden)

// Moves on whenever this process keeps or drops the views of a mall's rings (mall.cc alone moves it), so
// that a thread's copies of a closed mall's views are never taken for those of a mall mapped later at
// the same address. Never 0, which copies not yet taken carry.
extern std::atomic<u64> g_mall_rings_changed;
inline u64 MallRingsChanged() { return g_mall_rings_changed.load(std::memory_order_acquire); }

// The placed rings in the order of their placing words: member, request, reply.
enum PlacedRingSlot : size_t { kMemberRingSlot = 0, kRequestRingSlot = 1, kReplyRingSlot = 2, kPlacedRingSlots = 3 };

// Copies of the kept views of the placed rings of the mall this thread asked for last. Believed while
// the count has not moved since they were taken and that mall is still the one asked about; the views
// are values, so a later drop of the owner leaves none behind. All zero at first: no copies.
struct PlacedRingViews {
  u64 changed;
  const u8* base;
  alignas(Ring) u8 views[kPlacedRingSlots][sizeof(Ring)];

  const Ring& view(size_t slot) const { return *std::launder(reinterpret_cast<const Ring*>(views[slot])); }
};
// Plain thread storage of a trivial type, initial-exec: read inline with no call and no wrapper.
extern __thread PlacedRingViews t_placed_ring_views [[gnu::tls_model("initial-exec")]];

// The thread's copies of `mall`'s placed rings when they stand, else null (then the mall's getters,
// which take them afresh).
inline const PlacedRingViews* StandingPlacedRings(const Mall& mall) {
  const PlacedRingViews& seen = t_placed_ring_views;
  if (seen.base == mall.base() && seen.changed == MallRingsChanged()) [[likely]] return &seen;
  return nullptr;
}

inline Ring RequestRingOf(const Mall& mall) {
  if (const PlacedRingViews* seen = StandingPlacedRings(mall)) return seen->view(kRequestRingSlot);
  return mall.RequestRing();
}

// Both rings of a request's round trip, their copies checked once.
struct RequestAndReplyRings {
  Ring requests;
  Ring replies;
};
inline RequestAndReplyRings RequestAndReplyRingsOf(const Mall& mall) {
  if (const PlacedRingViews* seen = StandingPlacedRings(mall)) {
    return {seen->view(kRequestRingSlot), seen->view(kReplyRingSlot)};
  }
  return {mall.RequestRing(), mall.ReplyRing()};
}

#pragma GCC visibility pop

}  // namespace lw::exchange
