// What a test program of the transport wires for itself, once, before its first test: the part of the
// client library's wiring (data/wiring/client_wiring.cc) that the transport's tests need and can link.
//
//  - The client transact sends a request bound to a host through the host road; the transport's TCP,
//    pipe and file hosts are that road (RegisterHostTransport). Without it a bound client has no road.
//
// The definition road belongs to the data layer: a transport test that needs one sets a stand-in and
// puts the previous road back. Tests that publish a billboard get the exchange's wiring through
// billboard_test_util.h. A program gets this by including the header, in each file whose tests send
// through a host.
#pragma once

#include <gtest/gtest.h>

#include "transport/host_transport.h"

namespace lw::transport::testing {

class TransportTestWiring final : public ::testing::Environment {
 public:
  void SetUp() override { RegisterHostTransport(); }
};

// One environment a program, however many of its files include this.
inline ::testing::Environment* const kTransportTestWiring =
    ::testing::AddGlobalTestEnvironment(new TransportTestWiring);

}  // namespace lw::transport::testing
