// Claims on a taken request. A request that came through shared memory (the descriptor has a request
// header) is claimed through the header's request lock; one read from the request ring is claimed by
// changing its ring record's tag from "QERQ" to "QERS" (S) or "QERW" (W) under the ring lock, stamped
// with the claimer's process and thread ids, so exactly one server of the machine wins it and a client
// can see who holds it (and put it back when that server ends). Release puts the tag back to "QERQ".
#pragma once

#include "exchange/request/request_desc.h"
#include "platform/types.h"

namespace lw::exchange {

// 1 when the request is now this thread's, 0 when another was first (or nothing could be claimed,
// reported). `timeout_ms` and `flags` go to the request lock.
i32 TakeS(QueryExchangeRequestDesc* desc, i32 timeout_ms, u32 flags);
i32 TakeW(QueryExchangeRequestDesc* desc, i32 timeout_ms, u32 flags);
// 1 when the claim went back, 0 when the record was not claimed that way (LockState unchanged).
i32 ReleaseS(QueryExchangeRequestDesc* desc);
i32 ReleaseW(QueryExchangeRequestDesc* desc);

}  // namespace lw::exchange
