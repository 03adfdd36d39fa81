// A keyed hash for names that others must not be able to work out: SipHash-2-4 (64-bit output, 128-bit
// key). Knowing outputs for some inputs tells nothing of the output for another input without the key.
// Thread-safe (no state).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/types.h"

namespace plat {

u64 KeyedHash64(const u8 key[16], std::string_view data);

}  // namespace plat
