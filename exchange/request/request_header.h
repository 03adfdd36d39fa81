// The byte layout of a request header and of the 32-byte exchange address that names a request. The
// same layout fills the request-header slots of a billboard area, so other processes read these offsets;
// all integers are little-endian.
#pragma once

#include <cstring>

#include "platform/types.h"

namespace lw::exchange {

// The address of a request: sequence, process id, the billboard's constructing thread, the billboard's
// address token, the request header's address token, and three further template words. Two addresses are
// the same request when all 32 bytes are equal.
struct ExchangeAddress {
  u32 words[8] = {};
  bool operator==(const ExchangeAddress& o) const { return std::memcmp(words, o.words, sizeof words) == 0; }
};
static_assert(sizeof(ExchangeAddress) == 32);

namespace request {

constexpr u32 kHeaderBytes = 37264;
constexpr u32 kAddressAt = 8;
constexpr u32 kTagAt = 44;
constexpr u32 kLockStateAt = 48;
constexpr u32 kFlagsAt = 52;
constexpr u32 kQueueWordAt = 56;
constexpr u32 kOwnerAt = 60;  // u64: process id low, thread id high; 0 = free
constexpr u32 kDeadline1GateAAt = 68;
constexpr u32 kDeadline1GateBAt = 72;
constexpr u32 kNameSummaryAt = 76;
constexpr u32 kClearedWordAt = 80;
constexpr u32 kSendTimeAt = 148;  // 16-byte local time
constexpr u32 kNameAt = 236;
constexpr u32 kNameBytes = 128;
constexpr u32 kWord364At = 364;
constexpr u32 kWord364Value = 7360;
constexpr u32 kEnvironmentAt = 372;
constexpr u32 kReplyAddressAt = 376;
constexpr u32 kReplyAreaOffsetAt = 428;
constexpr u32 kReplyAreaCapacityAt = 432;
constexpr u32 kReplyLengthAt = 436;
constexpr u32 kNoReplyAt = 444;
constexpr u32 kReplyAreaAt = 8260;
constexpr u32 kReplyAreaCapacity = 29000;
static_assert(kReplyAreaAt + kReplyAreaCapacity <= kHeaderBytes);
// Every word of a header this library writes lies below this offset; the rest (the reply area among it)
// is only ever read, so a header that was zeroed once needs only these bytes zeroed again for reuse.
constexpr u32 kWrittenBytes = 512;
static_assert(kOwnerAt + 8 <= kWrittenBytes && kSendTimeAt + 16 <= kWrittenBytes && kNameAt + kNameBytes <= kWrittenBytes);
static_assert(kReplyAddressAt + 32 <= kWrittenBytes && kNoReplyAt + 4 <= kWrittenBytes && kNoReplyAt > kReplyLengthAt);

// Header flag: give up instead of waiting on when the own ring record is lost.
constexpr u32 kFlagGiveUpWhenLost = 64;

// Lock states of the header's state word.
constexpr u32 kStateClaimable = 2;
constexpr u32 kStateHeldForProcess = 8;
constexpr u32 kStateHeldForOneProcess = 9;

inline u32 LoadWord(const u8* header, u32 at) {
  u32 v;
  std::memcpy(&v, header + at, 4);
  return v;
}
inline void StoreWord(u8* header, u32 at, u32 v) { std::memcpy(header + at, &v, 4); }

}  // namespace request
}  // namespace lw::exchange
