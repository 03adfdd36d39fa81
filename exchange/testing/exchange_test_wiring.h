// What a test program of the exchange wires for itself, once, before its first test: the part of the
// client library's wiring (data/wiring/client_wiring.cc) that the exchange's tests need and can link.
//
//  - Flow-point reports read the machine's flow flags and installation id from the mall of the
//    process's billboard (BillboardFlowFlags). Until a billboard has opened its mall the provider
//    answers "unknown", exactly as when none is set.
//
// A program gets this by including the header; billboard_test_util.h does, for every test that
// publishes a billboard. A test that sets a provider of its own puts the previous one back.
#pragma once

#include <gtest/gtest.h>

#include "exchange/billboard/billboard.h"
#include "exchange/diagnostics/flow_error.h"

namespace lw::exchange::testing {

class ExchangeTestWiring final : public ::testing::Environment {
 public:
  void SetUp() override { SetFlowFlagsProvider(&BillboardFlowFlags); }
};

// One environment a program, however many of its files include this.
inline ::testing::Environment* const kExchangeTestWiring =
    ::testing::AddGlobalTestEnvironment(new ExchangeTestWiring);

}  // namespace lw::exchange::testing
