// The fault modes a connection can be served with (--mode), shared by both protocols.
#pragma once

namespace lw::data_server {

enum class ServeMode {
  kAnswer,  // answer every request
  kSilent,  // never answer, hold the connection
  kDrop,    // end the connection after its request, without answer
  kDrip,    // answer one byte every 5 ms
  kRefuse,  // host protocol: end the connection on the login
};

}  // namespace lw::data_server
