// The host road of the client transact: a client bound to a host sends through the host's transport.
// The host transports come later than the transact, so they register themselves here; until one is
// registered a bound client has no road.
//
// When the client's or the host's trace flag is set, the exchange is written to the client trace
// (client_trace.h): the request before the call, the reply and the elapsed ticks after it.
//
// Thread-safe: the registration is atomic; a registered road must stay alive while it is registered.
#pragma once

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_host_description.h"
#include "records/client/qorn_lib_request_address.h"

namespace lw::transport {

class HostRoad {
 public:
  // The host transact: sends the client's request to the host and installs the reply; its result is
  // the client transact's result.
  virtual i32 Transact(records::QornLibHostDescription* host, records::QornLibClient* client,
                       records::QornLibErrorBlock* status, records::QornLibRequestAddress* address) = 0;
  // Whether the host's trace flag is set.
  virtual bool TraceOn(const records::QornLibHostDescription* host) = 0;

 protected:
  ~HostRoad() = default;
};

// Registers the host transports (null: none); returns the previous registration.
HostRoad* SetHostRoad(HostRoad* road);
HostRoad* GetHostRoad();

// The host road for a client bound to a host, with its trace; road is the registered one (not null).
i32 TracedHostTransact(HostRoad* road, records::QornLibClient* client, records::QornLibErrorBlock* status,
                       records::QornLibRequestAddress* address);

}  // namespace lw::transport
