// The exchange road's own request objects: a client of a process with a published billboard sends its
// request through the mall (exchange/request). Transact uses this road whenever no other road is
// registered; it serves only the process's own billboard, so a billboard pointer that is not the
// process's is never followed.
#pragma once

#include "transport/exchange_road.h"

namespace lw::transport {

ExchangeRoad* BuiltInExchangeRoad();

}  // namespace lw::transport
