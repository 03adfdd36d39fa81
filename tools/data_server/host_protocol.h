// The server side of the TCP host protocol: the level probe ("QOR?", answered "QORC" at level 3, else
// "QORN", then closed) or a hello ("QORN", or "QORC" + u32 1), then a login record (a plain pre-login
// "LGIN" first when the client has a key; "SCRB" records are unscrambled with the key), then requests,
// one record each, each answered by the handler.
#pragma once

#include <string>

#include <vector>

#include "tools/data_server/request_handler.h"
#include "tools/data_server/serve_modes.h"

namespace lw::data_server {

struct HostSettings {
  int level = 2;                    // the probe's answer
  std::string probeAnswer;          // when set, sent in place of the probe's answer; "none": nothing
  std::vector<unsigned char> key;   // "SCRB" records are unscrambled with it
  ServeMode mode = ServeMode::kAnswer;
};

// Serves one accepted connection until it ends, then closes fd.
void ServeHost(int fd, const HostSettings& settings, RequestHandler& handler);

}  // namespace lw::data_server
