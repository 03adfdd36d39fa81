// How the tests reach inside the transport library. The functions are defined in the library itself;
// nothing of the product calls them.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "transport/sender/request_sender.h"

namespace lw::transport::testing {

// The folder the query exchange library is looked for in, in place of the program's ("": the program's
// again).
void SetQueryExchangeLibraryFolder(const std::string& folder);
// Sets the grid's request-id counter (to see the wrap); the next id is one more, never 0.
void SetGridRequestCounter(u32 value);
// Replaces the list of local IPv4 addresses the grid joins on (null: the system's).
void SetLocalAddressSource(std::function<std::vector<in_addr_t>()> source);
// Opens the host check's socket (QornLibHost::Probe) in place of internal::OpenSocket, so that a test
// can make it fail (null: internal::OpenSocket again); returns the one before.
using ProbeSocketOpener = int (*)(i32* wsa);
ProbeSocketOpener SetProbeSocketOpener(ProbeSocketOpener opener);
// The transact request senders use (null restores the client transact); returns the one before.
SenderTransact SetSenderTransact(SenderTransact transact);
// The queue's lock wait and a worker's idle passes (SenderQueueSettings() restores the defaults).
void SetSenderQueueSettings(const SenderQueueSettings& settings);

}  // namespace lw::transport::testing
