// The page-request worker: connect to a named server (logging in first at the head office), list the
// lanes it offers into the found list and answer the page; or start the install of a chosen entry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "launcher/wizard/install_net.h"
#include "launcher/wizard/server_request.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::launcher {

// 1 when the install list came with a 2xx status. `result` gets the record for the page. May change
// the request's server, API key and retailer number.
i32 ServerLogin(const InstallNet& net, ServerRequest& request, records::QornLibClient* result);

// A received body as a record: false (and `record` empty) unless it is a well-formed record.
bool ReadRecordBody(const std::string& bytes, records::QornLibClient* record);

// One lane of an install list, as its fields read.
struct ListedLane {
  std::string name;  // at most 199 characters
  i32 number = 0;
  i32 user_interface = 0;
  std::string password;  // at most 49 characters
};
// Calls `each` for every embedded record (any tag) of `reply` that has a non-empty name.
void ForEachListedLane(records::QornLibClient* reply, const std::function<void(const ListedLane&)>& each);

// The worker's body; returns 1 for the connect and install opcodes, else 0.
u32 PageRequestThread(const InstallNet& net, std::unique_ptr<ServerRequest> request);

// Starts PageRequestThread on a thread of its own (`net` must outlive it: the process's lives for ever).
RequestStarter PageRequestStarter(const InstallNet* net);

}  // namespace lw::launcher
