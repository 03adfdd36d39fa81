// The server side of a local pipe: each connection carries one frame ("PVRB" or "QERQ": tag, u32 length,
// the 'E' field with the environment number, '+', the request record, maybe '+' and a held reply),
// answered on the same connection by the handler's answer for the embedded request.
#pragma once

#include "tools/data_server/request_handler.h"
#include "tools/data_server/serve_modes.h"

namespace lw::data_server {

// Serves one accepted connection, then closes fd.
void ServePipe(int fd, ServeMode mode, RequestHandler& handler);

}  // namespace lw::data_server
