// Registers the host transports (qorn_lib_host.h) as the client transact's host road. A program makes
// this registration once at start-up, with the others, through WireClientLibrary
// (data/wiring/client_wiring.h); making a host does not, so until then a bound client has no road.
//
// Roads built elsewhere plug in here: the definition folder ("dmeg(" parts) and the e-mail road. Until
// one is set, that road answers 0 and sends nothing.
//
// Thread-safe.
#pragma once

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::transport {

class QornLibHost;
class HostSpec;

void RegisterHostTransport();

// The definition road: makes (once) and loads the node's handler. Its result is the transact's result.
using DefinitionRoad = i32 (*)(QornLibHost* host, HostSpec* node, records::QornLibClient* client);
DefinitionRoad SetDefinitionRoad(DefinitionRoad road);
DefinitionRoad GetDefinitionRoad();
// The e-mail road: sends to the node's recipient; 1 when sent.
using EmailRoad = i32 (*)(QornLibHost* host, HostSpec* node, records::QornLibClient* client);
EmailRoad SetEmailRoad(EmailRoad road);

namespace internal {
EmailRoad GetEmailRoad();
}  // namespace internal

}  // namespace lw::transport
