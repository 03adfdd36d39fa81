/*
 * Leaf helpers that keep no state between calls: one reports a flow point, one stamps the tick
 * count, and one sends a request to the members, waits for the answer and boils it down to a
 * single integer.
 */
#include "exchange/debug/debug_helpers.h"

#include "exchange/billboard/billboard.h"
#include "exchange/diagnostics/flow_error.h"
#include "platform/clock.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

i32 ReportUnsupported(uintptr_t, uintptr_t) {
  ReportFlowPoint(kFlowUnsupported);
  return 0;
}

TickStamp::TickStamp(u32 a, u32 b) : words{a, b, plat::TickCountMs(), 0} {}

i32 SendNamedRequest(QueryExchangeBillboard* billboard, const char* name, i32 timeout_ms, i32,
                     records::QornLibClient* reply) {
  if (billboard == nullptr || name == nullptr) return 0;
  records::QornLibClient request;
  request.StartRecord("DATS");
  request.AddLong(120, 4);
  request.AddLong(100, 500);
  request.AddCString(151, name);
  records::QornLibClient answer;
  if (billboard->CallMembers(&request, &answer, timeout_ms == 0 ? 3600000 : timeout_ms, 0) != 1) return 0;
  // Reached only once an answer came: the returns of 0 above leave the caller's reply untouched,
  // old contents included, while an answer under 8 bytes leaves it cleared.
  if (reply != nullptr) {
    reply->Clear();
    if (answer.GetTxLength() >= 8) reply->AttachTxBuffer(answer.GetTxBuffer(), answer.GetTxLength(), 1);
  }
  i32 value = 0;
  return answer.GetLong(501, &value, 0) ? value : 0;
}

}  // namespace lw::exchange
