/*
 * Keeps the registered host road and wraps its transact in a trace. TracedHostTransact writes the
 * request, calls the road and then writes whatever ReplyBytes finds in the client; the road's
 * result passes through unchanged. The trace lock is taken separately for the two parts and is
 * free during the exchange, so a slow host does not hold up other tracing, but other entries may
 * come in between.
 */
#include "transport/host_road.h"

#include <atomic>
#include <cinttypes>

#include "records/client/qorn_lib_reply_set.h"
#include "transport/client_trace.h"

namespace lw::transport {
namespace {

std::atomic<HostRoad*> g_road{nullptr};

// The reply as the trace shows it: the receive buffer, else reply set 0 (packed first when its values
// wait to be packed).
void ReplyBytes(records::QornLibClient* client, const u8** data, i32* length) {
  *data = nullptr;
  *length = 0;
  if (client->GetRxEnd()) {
    *data = client->GetRxBuffer();
    *length = client->GetRxLength();
    return;
  }
  if (records::QornLibReplySet* set = client->GetReplySet(0)) {
    // Pending values are not in the set's data until Pack has run, so it must come before GetData
    // and GetLength.
    if (set->GetFlags() & records::QornLibReplySet::kPending) set->Pack();
    *data = set->GetData();
    *length = set->GetLength();
  }
}

}  // namespace

HostRoad* SetHostRoad(HostRoad* road) { return g_road.exchange(road); }
// The acquire pairs with the exchange in SetHostRoad: a thread that sees the pointer also sees the
// object as it was before registration.
HostRoad* GetHostRoad() { return g_road.load(std::memory_order_acquire); }

i32 TracedHostTransact(HostRoad* road, records::QornLibClient* client, records::QornLibErrorBlock* status,
                       records::QornLibRequestAddress* address) {
  records::QornLibHostDescription* host = client->GetHost();
  const bool trace = (client->GetTraceFlags() & 1u) || road->TraceOn(host);
  u32 before = 0;
  // Set once the request is written, so a reply is not traced without its request.
  bool traced = false;
  if (trace) {
    std::lock_guard<std::mutex> lock(ClientTraceLock());
    if (FILE* f = ClientTraceStream()) {
      TraceTimeStamp(f);
      fputs("\nClient Sending\n", f);
      TraceHexDump(f, client->GetTxBuffer(), client->GetTxLength());
      fflush(f);
      before = TraceTicks();
      traced = true;
    }
  }
  const i32 result = road->Transact(host, client, status, address);
  if (traced) {
    std::lock_guard<std::mutex> lock(ClientTraceLock());
    // The stream is asked for again, as it may be gone since the request was written.
    if (FILE* f = ClientTraceStream()) {
      const u8* data;
      i32 length;
      ReplyBytes(client, &data, &length);
      TraceTimeStamp(f);
      fputs("\nClient Receiving\n", f);
      TraceHexDump(f, data, length);
      const u32 after = TraceTicks();
      // Both end ticks count: from 100 to 103 prints 4. An unchanged or wrapped counter prints no
      // line.
      if (after > before) fprintf(f, "Elapsed Ticks: %" PRIu32 "\n", after - before + 1);
      fflush(f);
    }
  }
  return result;
}

}  // namespace lw::transport
