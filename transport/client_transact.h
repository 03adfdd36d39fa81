// Transact: the one call through which a library request leaves the process. The caller has written one
// or more records into the client's transmit buffer; Transact takes the first road that applies and
// leaves the reply in the same client:
//   1. own pipe: the address has kOwnPipe and a pipe name: a "PVRB" frame over that pipe;
//   2. host: the client is bound to a host: the host transports (host_road.h);
//   3. exchange: the process has a billboard (the client's, else slot 64 of the slot table, remembered
//      in the client): the query exchange (exchange_road.h); no request object gives logical error 4;
//   4. without a billboard: the address's pipe when it names one, else with kDefaultPipe the default
//      pipe of the query-exchange service ("QERQ" frame); else logical error 4.
// Result: 1 after a pipe or exchange road (the reply, possibly "QERR", is in the client); the host
// transact's result on the host road; 0 when no road applies, with LogicalError 4 in status when given.
// The client's status word is set to 0 first. status and address may be null.
//
// Thread-safe for different clients; one client is used by one thread at a time.
#pragma once

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"

namespace lw::transport {

i32 Transact(records::QornLibClient* client, records::QornLibErrorBlock* status,
             records::QornLibRequestAddress* address);

}  // namespace lw::transport
