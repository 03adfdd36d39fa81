// How the tests reach inside the discovery service. The function is defined in the library itself;
// nothing of the product calls it.
#pragma once

#include "launcher/discovery/discovery_hooks.h"

namespace lw::launcher::testing {

// The service's clock, waits and address source. Must be called before the first Discovery::Start of the
// process (the service reads them once, when it is created); later calls change nothing.
void SetDiscoveryHooks(const DiscoveryHooks& hooks);

}  // namespace lw::launcher::testing
