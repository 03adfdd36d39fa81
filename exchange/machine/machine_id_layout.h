// The bytes of a machine identity (kMachineIdSize of them): a kind byte, then the volume's serial, the
// folder's file index (high word, then low) and a sum of the computer's name. A format of its own, not
// a record's.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

constexpr i32 kMachineIdKindAt = 0;
constexpr i32 kMachineIdSerialAt = 2;
constexpr i32 kMachineIdIndexHighAt = 6;
constexpr i32 kMachineIdIndexLowAt = 10;
constexpr i32 kMachineIdNameSumAt = 14;

}  // namespace lw::exchange
