// Small pieces that go with the debug service: the answer of an unsupported entry point, a tick stamp,
// and named requests to the other members of the exchange.
#pragma once

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

class QueryExchangeBillboard;

constexpr u32 kFlowUnsupported = 992170206;

// Reports the flow point of an unsupported call (no error code) and returns 0.
i32 ReportUnsupported(uintptr_t ignored, uintptr_t ignored2);

// Two caller words with the tick count at construction.
struct TickStamp {
  TickStamp(u32 a, u32 b);
  u32 words[4];
};

// Asks the members of the exchange for `name`: a "DATS" request {120 = 4, 100 = 500, 151 name} sent as a
// member call with the time-out (0: one hour). With `reply`, the answer's record is copied into it.
// Returns the answer's field 501, 0 without an answer or without the field.
i32 SendNamedRequest(QueryExchangeBillboard* billboard, const char* name, i32 timeout_ms, i32 ignored,
                     records::QornLibClient* reply);

}  // namespace lw::exchange
