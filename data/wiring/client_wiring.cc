#include "data/wiring/client_wiring.h"

#include "data/folders/dmeg_handler.h"
#include "exchange/billboard/billboard.h"
#include "exchange/diagnostics/flow_error.h"
#include "transport/host_transport.h"

namespace lw::data {

// In order; each registration is idempotent. Nothing else makes them: a program (or test) that does not
// call this has no flow flags from the mall, no host road and no definition road.
//
// Not here, because they name one particular object rather than the process: opening a billboard's
// mall makes that mall the one crash reports end with and puts the billboard in the process's slot
// table (QueryExchangeBillboard::OpenMall).
void WireClientLibrary() {
  // Flow-point reports read the machine's flow flags from the exchange's mall, which the diagnostics
  // below the billboard cannot name themselves.
  exchange::SetFlowFlagsProvider(&exchange::BillboardFlowFlags);
  // The client transact (records) sends through a host road; the TCP, pipe and file hosts of the
  // transport are that road.
  transport::RegisterHostTransport();
  // A host whose spec names a definition folder ("dmeg(") answers from the folder, which only the data
  // layer can read. (The e-mail road is the transport's own mail host, set when the library loads.)
  RegisterDefinitionFolders();
}

}  // namespace lw::data
