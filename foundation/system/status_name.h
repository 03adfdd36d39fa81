// Names of the status codes that records carry in their fourth 32-bit word, and the 32-bit
// compare-and-swap the library offers beside its 64-bit one. Both are safe from any thread.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

// 0 "Unknown", 1 "Active", 2 "Test", 3 "Under Development", 4 "Retired", any other "Other". The record
// must hold at least 16 bytes; the word is read little-endian from byte 12.
const char* StatusName(const void* record);
const char* StatusNameOf(u32 status);

// Atomically: when *word == expected, store new_value. Returns the value *word held before.
i32 CompareExchange32(i32* word, i32 new_value, i32 expected);

}  // namespace lw::foundation
