// What a test program of the data libraries wires for itself, once, before its first test: the whole
// client library's wiring, as a program's main does (WireClientLibrary, data/wiring/client_wiring.cc):
//
//  - the flow flags of the exchange's mall for flow-point reports;
//  - the transport's hosts as the client transact's host road;
//  - the definition folders ("dmeg(" hosts) as the hosts' definition road.
//
// A program gets this by including the header, in each file whose tests send through a host or read a
// definition.
#pragma once

#include <gtest/gtest.h>

#include "data/wiring/client_wiring.h"

namespace lw::data::testing {

class DataTestWiring final : public ::testing::Environment {
 public:
  void SetUp() override { WireClientLibrary(); }
};

// One environment a program, however many of its files include this.
inline ::testing::Environment* const kDataTestWiring = ::testing::AddGlobalTestEnvironment(new DataTestWiring);

}  // namespace lw::data::testing
