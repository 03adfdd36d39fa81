// Settings of the serving side: the bounds of its waits and the random source of load shedding.
//
// Every wait of a serving thread has a bound here, so that no client (one that never acknowledges, or
// one that died) and no holder of the reply mutex (stuck, or killed) can hold a server for ever.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

struct ServerSettings {
  u32 idle_wait_ms = 200;          // one idle wait of WaitForRequest on the request events
  u32 reply_mutex_wait_ms = 30000;  // then a large reply goes without pacing
  u32 ack_spin = 4000;             // pause hints before the acknowledgement wait sleeps
  u32 ack_wait_ms = 45000;         // one acknowledgement, in all
  u32 ack_slice_ms = 100;          // between slices of the acknowledgement and reply-mutex waits the
                                   // client's life (and whether it gave the request up) is tested
  bool body_files = true;          // false: a large reply always goes in parts, never as a side file (as
                                   // when the main record's reply file cannot be created)
  // Room for settings added later. A program built against an earlier version of the client library
  // passes and receives the whole struct, so it keeps its size and every offset: a new member takes its
  // place from here and reads 0 as "as before".
  u32 reserved[8] = {};
};
static_assert(sizeof(ServerSettings) == 56, "ServerSettings keeps its size: new members come out of reserved");
ServerSettings GetServerSettings();
void SetServerSettings(const ServerSettings& settings);

// The 32 random bits load shedding draws (RSPlatform::FastRandom32, seeded from the process clock's
// random bytes).
u32 ServerRandom32();

// Flow points of the serving side.
constexpr u32 kFlowTakeS = 994170206;
constexpr u32 kFlowTakeW = 995170206;
constexpr u32 kFlowReleaseS = 1923201218;
constexpr u32 kFlowReleaseW = 996170206;
constexpr u32 kFlowReplyMutexTimedOut = 1915281228;  // a large reply went without pacing
constexpr u32 kFlowAckStopped = 1915281229;         // the client ended or never acknowledged
constexpr u32 kFlowSideFileRefused = 1915281230;    // a request side file was not inlined
constexpr u32 kFlowRequestUnreadable = 1915281231;  // an envelope whose request cannot be read, passed over

}  // namespace lw::exchange
