// The fields of an "ENVR" environment record. The billboard registers and numbers these records on the
// member ring; the environment pool copies them into its slots and the request descriptor reads their
// flags: all of them spell the numbers through these names.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

enum EnvironmentField : u32 {
  kEnvironmentNumber = 101,       // the environment's number, given out at registration (from 1)
  kEnvironmentName = 110,         // the environment's name; registrations of one name share a number
  kEnvironmentFlags = 111,        // flags word, copied into the pool slot (bit value 64 asked by requests)
  kEnvironmentId = 120,           // the 16-byte identity of the registration
  kEnvironmentConnection = 130,   // the connection text the environment's folder is made from
  kEnvironmentFolder = 131,       // the environment's folder
  kEnvironmentDescription = 136,  // free text, kept over a re-registration that leaves it out
  kEnvironmentSetting = 3000,     // the pool slot's setting word (the pool's default when absent)
};

}  // namespace lw::exchange
