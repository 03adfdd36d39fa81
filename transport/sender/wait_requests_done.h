// The wait that lets a process see the mall's request ring drain.
#pragma once

#include "platform/types.h"

namespace lw::exchange {
class QueryExchangeBillboard;
}

namespace lw::transport {

// Looks up to seconds + 1 times, a second apart, for request-ring records that are not done ("QERD"):
// returns once there are none, or after the last look. Nothing without a mall or for negative seconds.
// Returns how many were still pending at the last look.
i32 WaitRequestsDone(exchange::QueryExchangeBillboard* billboard, i32 seconds);

}  // namespace lw::transport
