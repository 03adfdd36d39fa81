// The byte layout of a billboard section and of the area in it. Other processes of the family map the
// section by its name and read the area, so every offset here is fixed; all integers are little-endian.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::exchange::billboard {

// Section: word 0 = 1, word 1 = the area's offset, (pid mod 3 + 1) x 64; the area follows there.
constexpr u32 kSectionBytes = 381672;  // before rounding up to whole pages
constexpr size_t SectionBytes(size_t page) { return kSectionBytes - kSectionBytes % page + page; }
static_assert(SectionBytes(4096) == 385024);
constexpr u32 AreaOffsetFor(u32 pid) { return (pid % 3 + 1) * 64; }

// BillboardArea (offsets from its first byte).
constexpr u32 kAreaBytes = 301672;
constexpr u32 kAreaVersionAt = 4;
constexpr u32 kAreaVersion = 21;
constexpr u32 kAreaSizeAt = 8;
constexpr u32 kAreaPidAt = 16;
constexpr u32 kAreaSlotCountAt = 44;
constexpr u32 kAreaEventNameAt = 48;  // NUL-terminated, up to 31 characters
constexpr u32 kAreaEventNameBytes = 32;
constexpr u32 kAreaFlagsAt = 80;
constexpr u32 kAreaFlagExempt = 32;  // the process exempts itself from the all-stop
// Bit 1 (value 2) of the area's byte 0 is the debug service's stop flag: nothing else writes it.
constexpr u32 kAreaDebugStopByte = 0;
constexpr u8 kAreaDebugStopBit = 2;
constexpr u32 kAreaField104At = 92;  // 16 bytes
constexpr u32 kAreaStopHighAt = 108;  // year in bits 0-15, bit 24 set when a time is stored
constexpr u32 kAreaStopLowAt = 112;   // (((month x 32 + day) x 32 + hour) x 64 + minute) x 64 + second
constexpr u32 kAreaStopSetBit = 1u << 24;
constexpr u32 kAreaKeptRecordOffsetAt = 124;
constexpr u32 kAreaKeptRecordLengthAt = 128;
constexpr u32 kAreaSlotOffsetsAt = 1156;  // 600 x i32
constexpr u32 kAreaSlotOffsetCount = 600;
constexpr u32 kAreaSlotsAt = 3556;
constexpr u32 kRequestSlotBytes = 37264;
constexpr u32 kRequestSlotCount = 8;
static_assert(kAreaSlotOffsetsAt + 4 * kAreaSlotOffsetCount == kAreaSlotsAt);
static_assert(kAreaSlotsAt + kRequestSlotCount * kRequestSlotBytes <= kAreaBytes);
static_assert(192 + kAreaBytes <= kSectionBytes);

// "BBED" states (field 101).
constexpr i32 kStatePresent = 1;
constexpr i32 kStateGone = 4;

// Field 201: the member answers doorbell calls.
constexpr u32 kFlagAnswersCalls = 4;

// Fields of a "BBED" record.
enum BbedField : u32 {
  kBbedId = 100,
  kBbedState = 101,
  kBbedPid = 102,
  kBbedName = 103,
  kBbedFourNumbers = 104,
  kBbedSection = 105,
  kBbedNumber = 106,
  kBbedDoorbell = 110,
  kBbedText = 111,
  kBbedNumberText = 112,
  kBbedListener = 200,
  kBbedFlags = 201,
};

}  // namespace lw::exchange::billboard
