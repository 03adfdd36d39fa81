// The byte layout of the mall, the machine-wide section every exchange process maps. Other processes
// of the family (data servers among them) read and write the same bytes: every offset is fixed.
#pragma once

#include <cstddef>

#include "exchange/ring/ring_layout.h"
#include "platform/types.h"

namespace lw::exchange::mall {

constexpr u32 kMallBytes = 60406312;  // before rounding up to whole pages
constexpr size_t SectionBytes(size_t page) { return kMallBytes - kMallBytes % page + page; }
static_assert(SectionBytes(4096) == 60407808);

// Header words (byte offsets). A triple is value, complement, value in the first 12 bytes of a slot.
constexpr u32 kWriteGuard1 = 0;
constexpr u32 kOwnerMark = 8;
constexpr u32 kVersion = 16;
constexpr u32 kSize = 32;
constexpr u32 kRunControl = 48;
constexpr u32 kMonitorFlagsDefault = 64;
constexpr u32 kServiceStopTime = 80;  // value, complement at +16, copy at +32
constexpr u32 kAllStopTime = 144;
constexpr u32 kRequestPosted = 208;
constexpr u32 kLockSem = 212;
constexpr u32 kBoardChanged = 216;
constexpr u32 kRunVersionCounter = 220;
constexpr u32 kDirectoryControl = 224;
constexpr u32 kCreatedDt = 228;
constexpr u32 kCloseStep = 232;
constexpr u32 kWriteGuard2 = 272;
constexpr u32 kMemberRingOffset = 288;
constexpr u32 kRequestRingOffset = 292;
constexpr u32 kReplyRingOffset = 296;
constexpr u32 kWriteGuard3 = 300;
constexpr u32 kRunParams = 316;  // 6 x i32
constexpr u32 kFlowFlags = 340;
constexpr u32 kInstallationId = 344;  // 16 bytes
constexpr u32 kWriteGuard4 = 444;
constexpr u32 kSequenceCounter = 528;
constexpr u32 kSequenceEpoch = 532;
constexpr u32 kWriteGuard5 = 536;
constexpr u32 kHeaderBytes = 576;

constexpr i32 kRunParamsInitial[6] = {100, 1000000, 2000000, 2000, 50, 0};

// The three main rings: the member ring right after the header; the request ring at the end of the
// member ring's data rounded up to the next multiple of 64 (a multiple still moves on by 64); the reply
// ring at the end of the request ring's data rounded down to 64, plus 64.
constexpr u32 kMemberRingBytes = 1u << 20;
constexpr u32 kRequestRingBytes = 16u << 20;
constexpr u32 kReplyRingBytes = 32u << 20;
constexpr u32 kMemberRingAt = kHeaderBytes;
constexpr u32 kRequestRingAt = ((kMemberRingAt + 64 + kMemberRingBytes) / 64 + 1) * 64;
constexpr u32 kReplyRingAt = (kRequestRingAt + 64 + kRequestRingBytes) / 64 * 64 + 64;
static_assert(kRequestRingAt == 1049280);
static_assert(kReplyRingAt == 17826624);

struct FixedRing {
  u32 at;
  u32 size;
  u32 mode;
};
constexpr FixedRing kFixedRings[8] = {
    {52001104, 2u << 20, 1},  {54098876, 256u << 10, 0}, {54361108, 256u << 10, 0}, {54623340, 256u << 10, 0},
    {54885572, 1u << 20, 0},  {55934236, 256u << 10, 0}, {56196468, 2u << 20, 0},   {58293708, 2u << 20, 1},
};
static_assert(kFixedRings[7].at + 64 + kFixedRings[7].size <= kMallBytes);
static_assert(kReplyRingAt + 64 + kReplyRingBytes <= kFixedRings[0].at);

// Write-guard pairs 1 to 18 (two equal words outside a write by their data server).
constexpr u32 kWriteGuards[18] = {kWriteGuard1, kWriteGuard2, kWriteGuard3, kWriteGuard4, kWriteGuard5,
                                  52000556,     52001088,     54098328,     54098860,     54361092,
                                  54623324,     54885556,     55934220,     56196452,     58293692,
                                  60390932,     60391016,     60398104};
constexpr u32 kDirectoryOffset = 52000572;
constexpr u32 kDirectoryWords = 52000576;  // 128 words

}  // namespace lw::exchange::mall
