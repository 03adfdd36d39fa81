/*
 * Polls the mall's request ring about once a second until nothing is pending, passing a do-nothing
 * callback because just the count matters.
 */
#include "transport/sender/wait_requests_done.h"

#include "exchange/billboard/billboard.h"
#include "exchange/mall/mall.h"
#include "exchange/ring/ring_layout.h"
#include "platform/clock.h"

namespace lw::transport {

i32 WaitRequestsDone(exchange::QueryExchangeBillboard* billboard, i32 seconds) {
  if (billboard == nullptr || billboard->mall() == nullptr || seconds < 0) return 0;
  exchange::Ring ring = billboard->mall()->RequestRing();
  i32 pending = 0;
  for (i32 pass = 0; pass <= seconds; ++pass) {
    // Collect's result is one above the pending count: 3 means two pending, 1 or less ends the
    // wait.
    pending = ring.Collect(exchange::TagWord("QERD"), true, [](u32, const std::vector<u8>&) {}) - 1;
    if (pending <= 0) return 0;
    plat::SleepMs(1000);
  }
  return pending;
}

}  // namespace lw::transport
