// The local calendar time a request's header says it was sent at.
#pragma once

#include "foundation/values/rdatetime_types.h"
#include "platform/types.h"

namespace lw::exchange::internal {

// Writes the local calendar time of `epoch_ms` (a SystemTime's 16 bytes) at `out`. The calendar fields of
// one second are worked out once a thread (through the time zone rules, under the C library's lock) and
// reused for the requests sent within it.
void PutSendTime(i64 epoch_ms, u8* out);

}  // namespace lw::exchange::internal
