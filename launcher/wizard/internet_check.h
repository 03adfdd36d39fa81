// Two short exchanges that tell whether a site or a server is there: the maker's web site over HTTPS,
// and a server's probe path on its ports. Neither reads a body.
#pragma once

#include <string>

#include "launcher/wizard/install_net.h"
#include "launcher/wizard/server_request.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::launcher {

// 1 when the web site's "/default.htm" answers 2xx (reason unchanged); else 0 with `reason` set to a
// text that begins with two line breaks.
i32 CheckInternet(const InstallNet& net, std::string* reason);

// 1 when an attempt on the server got a 2xx status. `result` gets "DATS" {200 HttpResponse, 201 Port}
// of the last answered attempt, or "QERR" {20 Message} when the last port failed; unchanged when no
// attempt was made.
i32 ProbeServer(const InstallNet& net, const ServerRequest& request, records::QornLibClient* result);

// Clears `result` and makes it "QERR" with the named text "Message".
void MakeErrorRecord(records::QornLibClient* result, const std::string& message);
void MakeStatusRecord(records::QornLibClient* result, i32 status, u32 port);

}  // namespace lw::launcher
