// What this process knows of the rings in one mapped view: a checked view of each ring, made once when
// the view is mapped, and the state of each ring's pages (ring_prefault.h). One owner per mapping, made
// by whoever maps the view once it has checked the rings, and dropped before the view is unmapped: an
// unmap forgets its own rings and nothing else, and a ring mapped later where another was starts afresh.
//
// The owners are kept by the mapping's address, so that a mapper with no member to hold one (the mall,
// whose layout is fixed) finds its own again. A ring's operations find the state of its pages by the
// ring's data area (internal::PagesOfRing): each thread keeps the answers for the rings it met last, and
// looks again only after an owner came or went.
#pragma once

#include <cstddef>

#include "exchange/ring/ring_buffer.h"
#include "exchange/ring/ring_prefault.h"
#include "platform/types.h"

namespace lw::exchange {

// Makes the owner of the rings of the mapped view [begin, begin + bytes): `rings` (in their order), views
// the caller checked, each kept as it is; a valid ring of at least internal::kRingPrefaultStretch bytes
// gets the state of its pages. An owner already there for `begin` is dropped first.
void KeepMappedRings(u8* begin, size_t bytes, const Ring* rings, size_t count);
// Drops the owner of the mapping at `begin` (nothing when there is none), before the mapping is unmapped;
// no thread may use its rings meanwhile, as none may use the mapping.
void DropMappedRings(const u8* begin);
// The view kept as ring `index` of the mapping at `begin`, null when there is no owner or no such ring.
const Ring* KeptMappedRing(const u8* begin, size_t index);

namespace internal {
// The state of the pages of the ring whose data area is `data` of `size` bytes, null when no owner keeps
// such a ring.
RingPages* PagesOfRing(const u8* data, u32 size);
}  // namespace internal

}  // namespace lw::exchange
