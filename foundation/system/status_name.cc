/*
 * Turns the little-endian status word of a raw record into a fixed name, and wraps an atomic
 * 32-bit compare-and-swap.
 */
#include "foundation/system/status_name.h"

#include <atomic>
#include <cstring>

namespace lw::foundation {

const char* StatusNameOf(u32 status) {
  switch (status) {
    case 0: return "Unknown";
    case 1: return "Active";
    case 2: return "Test";
    case 3: return "Under Development";
    case 4: return "Retired";
    default: return "Other";
  }
}

const char* StatusName(const void* record) {
  // Joining single bytes puts no alignment demand on the record.
  const u8* p = static_cast<const u8*>(record) + 12;
  u32 status = static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
               static_cast<u32>(p[3]) << 24;
  return StatusNameOf(status);
}

i32 CompareExchange32(i32* word, i32 new_value, i32 expected) {
  // On success expected stays as passed, which equals the old value.
  std::atomic_ref<i32>(*word).compare_exchange_strong(expected, new_value, std::memory_order_seq_cst);
  return expected;  // on failure compare_exchange stored the value it found
}

}  // namespace lw::foundation
