// The byte layout of a ring in shared memory. Other processes of the family read and write the same
// bytes, so every offset here is fixed; all integers are little-endian.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::exchange {

// The 64-byte ring header. The data area lies `data_offset` bytes from the header's first byte.
struct RingHeader {
  // The ring lock's wake-up: waiters sleep on lock_wake after setting lock_waiting; a holder that
  // finds lock_waiting set on release clears it, bumps lock_wake and wakes one sleeper. Both were
  // reserved (zero) before: members that never touch them still interoperate, their releases only
  // leave the sleepers to their bounded waits.
  u32 lock_wake;
  u32 lock_waiting;
  u32 lock_word[2];  // owner word of the ring lock; only 4-aligned in some rings of the mall
  u32 write_pos;     // position at which the next record starts (grows modulo 2^32)
  u32 complete_pos;  // every append before it has finished
  u32 ticker;        // records appended
  u32 wrap_count;    // appends that crossed into a new lap
  u32 size;          // bytes in the data area, a power of two
  u32 record_mode;   // 1: whole records; 0: records without their first 8 bytes
  u32 record_header_size;  // 36; 0 until the first append
  i32 data_offset;   // header -> data area, in bytes
  u32 reserved48;
  u32 reply_counter;  // kept by the exchange, never touched by the ring operations
  u32 reserved56[2];
};

static_assert(sizeof(RingHeader) == 64);
static_assert(offsetof(RingHeader, lock_wake) == 0);
static_assert(offsetof(RingHeader, lock_waiting) == 4);
static_assert(offsetof(RingHeader, lock_word) == 8);
static_assert(offsetof(RingHeader, write_pos) == 16);
static_assert(offsetof(RingHeader, complete_pos) == 20);
static_assert(offsetof(RingHeader, ticker) == 24);
static_assert(offsetof(RingHeader, wrap_count) == 28);
static_assert(offsetof(RingHeader, size) == 32);
static_assert(offsetof(RingHeader, record_mode) == 36);
static_assert(offsetof(RingHeader, record_header_size) == 40);
static_assert(offsetof(RingHeader, data_offset) == 44);
static_assert(offsetof(RingHeader, reply_counter) == 52);

// Word offsets inside a record's header.
enum RecordWord : u32 {
  kLengthWordAt = 0,
  kWriterPidAt = 4,
  kWriterTidAt = 8,
  kWriteTicksAt = 12,
  kReservedAt = 16,
  kRecipientKeyAt = 20,
  kClaimerPidAt = 24,
  kClaimerTidAt = 28,
  kRetryCountAt = 32,
};

constexpr u32 kRecordHeaderBytes = 36;
constexpr u32 kBeingWrittenBit = 0x80000000u;
constexpr u32 kPadShift = 29;
constexpr u32 kPadMask = 3u;
constexpr u32 kTotalMask = 0x0FFFFFFFu;

// Four characters as the little-endian word they form in memory ("QERQ" -> 'Q' in the lowest byte).
constexpr u32 TagWord(const char (&tag)[5]) {
  return static_cast<u32>(static_cast<u8>(tag[0])) | static_cast<u32>(static_cast<u8>(tag[1])) << 8 |
         static_cast<u32>(static_cast<u8>(tag[2])) << 16 | static_cast<u32>(static_cast<u8>(tag[3])) << 24;
}

// Total bytes of a record with an n-byte body and a 36-byte header, and its pad bytes.
constexpr u32 RecordTotal(u32 n) { return (n + kRecordHeaderBytes + 4 + 3) & ~3u; }

}  // namespace lw::exchange
