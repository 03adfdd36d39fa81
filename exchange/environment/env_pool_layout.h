// The byte layout of the environment pool, the machine-wide table with one slot per environment
// number. Every exchange process of the machine maps it; all integers are little-endian.
//
//   0   version (1)          12  slot count (count + 32)      20  offset of the first overflow slot
//   4   8                    16  slot count (the bound of environment numbers)
//   8   0                    24  32 fixed slots (numbers 0-31; 0 is never stored)
//   394904  offset table, 256 + count entries: the overflow slot of number n, or 0
//   395928 + 4 x count  count overflow slots, taken in order
//
// Slot (12340 bytes): 0 number (0 free), 20 name-filter flags (bit 0: the filter is complete), 24 name
// filter, 28 -1 once taken, 36 pool setting, 44 environment flags, 52 the last "ENVR" record shorter
// than 4096 bytes, 4148 the name list (a "DATS" record of text fields 110, at most 8192 bytes).
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::exchange::envpool {

constexpr u32 kVersionAt = 0;
constexpr u32 kWord4At = 4;
constexpr u32 kWord8At = 8;
constexpr u32 kSlotCountAt = 12;
constexpr u32 kNumberBoundAt = 16;
constexpr u32 kFirstOverflowAt = 20;
constexpr u32 kFixedSlotsAt = 24;
constexpr u32 kFixedSlots = 32;
constexpr u32 kSlotBytes = 12340;
constexpr u32 kOffsetTableAt = 394904;
constexpr u32 kOffsetTableBase = 256;  // entries before count
constexpr u32 kOverflowBase = 395928;
static_assert(kFixedSlotsAt + kFixedSlots * kSlotBytes == kOffsetTableAt);
static_assert(kOffsetTableAt + 4 * kOffsetTableBase == kOverflowBase);

constexpr u32 kSlotNumberAt = 0;
constexpr u32 kSlotFilterFlagsAt = 20;
constexpr u32 kSlotFilterAt = 24;
constexpr u32 kSlotTakenAt = 28;
constexpr u32 kSlotSettingAt = 36;
constexpr u32 kSlotFlagsAt = 44;
constexpr u32 kSlotRecordAt = 52;
constexpr u32 kSlotRecordBytes = 4096;
constexpr u32 kSlotNamesAt = 4148;
constexpr u32 kSlotNamesBytes = 8192;
static_assert(kSlotNamesAt + kSlotNamesBytes == kSlotBytes);

constexpr u32 kBaseBytes = 20971520;
// The environment count a pool is sized for: a bound that keeps every size in range.
constexpr i32 kMaxCount = 100000;

// Bytes of a pool for `count` environments, rounded up to the page (a whole page more when the size
// is already a multiple).
constexpr u64 PoolBytes(u32 count, u64 page) {
  const u64 size = kBaseBytes + static_cast<u64>(kSlotBytes) * count;
  return size - size % page + page;
}
static_assert(kOverflowBase + 4ull * kMaxCount + static_cast<u64>(kSlotBytes) * kMaxCount <= PoolBytes(kMaxCount, 4096));

}  // namespace lw::exchange::envpool
