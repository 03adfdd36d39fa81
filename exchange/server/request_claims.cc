/*
 * Both forms of claim, S and W, run through one shared pair of helpers and differ only in the tag,
 * state and flow point passed in. Claiming uses a new request lock or a swap of the ring record's
 * tag; releasing only swaps the tag back.
 */
#include "exchange/server/request_claims.h"

#include "exchange/billboard/billboard.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/mall/placed_ring_views_internal.h"
#include "exchange/request/request_lock.h"
#include "exchange/ring/ring_layout.h"
#include "exchange/server/server_settings.h"

namespace lw::exchange {
namespace {

constexpr u32 kQerq = TagWord("QERQ");

bool HasRing(const QueryExchangeRequestDesc* d) {
  return d->root != nullptr && d->billboard != nullptr && d->billboard->mall() != nullptr;
}

// Inline in TakeS and TakeW: a claim is made once a request, and the call between costs it a frame.
[[gnu::always_inline]] inline i32 Take(QueryExchangeRequestDesc* d, i32 timeout_ms, u32 flags, u32 claimed_tag,
                                       i32 state, u32 flow) {
  if (d == nullptr) return 0;
  // A descriptor that already holds a lock skips this branch and is tried on the ring instead.
  if (d->header != nullptr && d->lock() == nullptr) {
    auto* lock = new QueryExchangeRequestLock(d->header, d->root);
    d->SetLock(lock);
    lock->ReleaseRef();  // the descriptor holds the only reference now
    // The raw pointer is still good here because the descriptor's reference keeps the lock alive.
    return lock->Lock(timeout_ms, flags);
  }
  if (HasRing(d) && d->ring_pos_valid) {
    Ring ring = RequestRingOf(*d->billboard->mall());
    // Of two servers racing, the second no longer finds QERQ and gets 0, unreported, with
    // lock_state untouched.
    if (ring.SwapTag(d->ring_pos, kQerq, claimed_tag, true) == 1) {
      d->lock_state = state;
      return 1;
    }
    return 0;
  }
  ReportFlowPoint(flow);
  return 0;
}

i32 Release(QueryExchangeRequestDesc* d, u32 claimed_tag, u32 flow) {
  if (d == nullptr || !HasRing(d) || !d->ring_pos_valid) {
    ReportFlowPoint(flow);
    return 0;
  }
  Ring ring = RequestRingOf(*d->billboard->mall());
  // ReleaseS on a record tagged QERW fails here, so lock_state stays kClaimedW.
  if (ring.SwapTag(d->ring_pos, claimed_tag, kQerq, false) != 1) return 0;
  d->lock_state = QueryExchangeRequestDesc::kNotClaimed;
  return 1;
}

}  // namespace

i32 TakeS(QueryExchangeRequestDesc* d, i32 timeout_ms, u32 flags) {
  return Take(d, timeout_ms, flags, TagWord("QERS"), QueryExchangeRequestDesc::kClaimedS, kFlowTakeS);
}
i32 TakeW(QueryExchangeRequestDesc* d, i32 timeout_ms, u32 flags) {
  return Take(d, timeout_ms, flags, TagWord("QERW"), QueryExchangeRequestDesc::kClaimedW, kFlowTakeW);
}
i32 ReleaseS(QueryExchangeRequestDesc* d) { return Release(d, TagWord("QERS"), kFlowReleaseS); }
i32 ReleaseW(QueryExchangeRequestDesc* d) { return Release(d, TagWord("QERW"), kFlowReleaseW); }

}  // namespace lw::exchange
