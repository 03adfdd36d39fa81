/*
 * Picks the road for one request by a chain of early returns whose order is the priority: named
 * own pipe, bound host, billboard, then the pipes of the address. A chosen road is final: when it
 * fails, the request is not tried on the next one. NoRoad gives the shared failure result, and
 * Billboard finds and remembers the exchange.
 */
#include "transport/client_transact.h"

#include "foundation/shared/jovp_index.h"
#include "transport/client_binding.h"
#include "transport/exchange_road.h"
#include "transport/host_road.h"
#include "transport/pipe_exchange.h"

namespace lw::transport {
namespace {

i32 NoRoad(records::QornLibErrorBlock* status) {
  if (status) status->SetLogicalError(records::QornLibErrorBlock::kNoHost);
  return 0;
}

// The client's billboard; a client that has none (or remembered none) looks in the slot table again, since
// the process may have published one since.
lw::exchange::QueryExchangeBillboard* Billboard(records::QornLibClient* client) {
  if (auto* billboard = BillboardOf(*client)) return billboard;
  auto* billboard = reinterpret_cast<lw::exchange::QueryExchangeBillboard*>(
      foundation::JovpIndex::GetSlot(foundation::JovpIndex::kSlotBillboard));
  // A null is bound too, so a client without a billboard reads the slot again on its next call.
  BindBillboard(*client, billboard);
  return billboard;
}

}  // namespace

i32 Transact(records::QornLibClient* client, records::QornLibErrorBlock* status,
             records::QornLibRequestAddress* address) {
  client->SetStatus(0);
  // False for a null address, which lets the next test read address->flags.
  const bool named = address && address->pipeName[0] != 0;
  if (named && (address->flags & records::QornLibRequestAddress::kOwnPipe)) {
    // The result is 1 even when the pipe fails; the caller learns of that from the reply.
    PipeExchange(client, address->pipeName, kOwnPipeTag, kOwnPipeField, address->timeoutMs);
    return 1;
  }
  if (client->GetHost()) {
    HostRoad* road = GetHostRoad();
    if (!road) return NoRoad(status);
    return TracedHostTransact(road, client, status, address);
  }
  if (auto* billboard = Billboard(client)) {
    if (ExchangeTransact(client, billboard, address)) return 1;
    return NoRoad(status);
  }
  if (!address) return NoRoad(status);
  // Reached by a name without kOwnPipe; the name goes before kDefaultPipe.
  if (named) {
    PipeExchange(client, address->pipeName, kOwnPipeTag, kOwnPipeField, address->timeoutMs);
    return 1;
  }
  if (address->flags & records::QornLibRequestAddress::kDefaultPipe) {
    PipeExchange(client, kDefaultPipeName, kDefaultPipeTag, kDefaultPipeField, address->timeoutMs);
    return 1;
  }
  return NoRoad(status);
}

}  // namespace lw::transport
