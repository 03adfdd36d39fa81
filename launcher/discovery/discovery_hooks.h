// The discovery service's clock, waits and address source: the defaults below unless set through
// launcher/discovery/testing/discovery_test_access.h before the first Discovery::Start.
#pragma once

#include <functional>
#include <vector>

#include "platform/types.h"

namespace lw::launcher {

struct DiscoveryHooks {
  std::function<u32()> tick_ms;                       // empty: MonotonicTickMs
  std::function<void(i32 ms)> sleep_ms;               // empty: a real sleep
  std::function<std::vector<u32>()> local_addresses;  // empty: LanAddresses
  i32 start_wait_ms = 3000;  // how long Start waits for the first address to be ready
  i32 poll_ms = 1000;        // the read thread's wait for datagrams
};

}  // namespace lw::launcher
