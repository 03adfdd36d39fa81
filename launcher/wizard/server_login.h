// The page-request worker: connect to a named server (logging in first at the head office), list the
// lanes it offers into the found list and answer the page; or start the install of a chosen entry.
#pragma once

#include <memory>

#include "launcher/wizard/install_net.h"
#include "launcher/wizard/server_request.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::launcher {

// 1 when the install list came with a 2xx status. `result` gets the record for the page. May change
// the request's server, API key and retailer number.
i32 ServerLogin(const InstallNet& net, ServerRequest& request, records::QornLibClient* result);

// The worker's body; returns 1 for the connect and install opcodes, else 0.
u32 PageRequestThread(const InstallNet& net, std::unique_ptr<ServerRequest> request);

// Starts PageRequestThread on a thread of its own (`net` must outlive it: the process's lives for ever).
RequestStarter PageRequestStarter(const InstallNet* net);

}  // namespace lw::launcher
