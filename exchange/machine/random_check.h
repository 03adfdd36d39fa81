// A statistical self-test of the platform's random numbers: stuck bits, skewed bits and skewed pairs of
// bits over N draws. Thread-safe (no shared state).
#pragma once

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

using RandomSource = u32 (*)();

// Only for level 1: draws N = 4000 (flags & 127 up to 19), 20000 (20) or 200000 (above) values and, when
// anything is wrong (or flags bit 24 asks for one made-up stuck bit), embeds "DATS" {122 "Random
// Numbers", 123 the message} into the record and returns 1; else 0. `source` null: RSPlatform::Random32.
i32 TestRandom(i32 level, u32 flags, records::QornLibClient* record, RandomSource source = nullptr);

}  // namespace lw::exchange
