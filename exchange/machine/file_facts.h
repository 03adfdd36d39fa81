// The "FILE" record of one file for diagnostics: its path, a checksum of its contents and what the file
// system keeps about it. Thread-safe (no shared state); the file is opened without blocking and only
// regular files are read, so a FIFO or a device never hangs the caller or sees a read.
#pragma once

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

constexpr u32 kFileFactsInfo = 0x1;      // 500-512: attributes, volume, size, links, index, times
constexpr u32 kFileFactsChecksum = 0x2;  // 520 "DataXOR", 521 "DataSum" of files below 52,428,800 bytes
constexpr u32 kFileFactsPath = 0x8;      // 213 "Path"

// Files of this size or more get no checksum.
constexpr i64 kFileFactsChecksumLimit = 52428800;

// Adds the facts as named fields to the record's current record, starting "FILE" when the record holds
// no record or its current record has no fields. A file that cannot be opened adds only the path.
//
// Attributes: 0x10 a folder, 0x1 without the owner's write bit, 0x2 a name starting with '.', 0x80 when
// none of these. Times are file times (100 ns units since 1601) as (low, high) pairs; 507 is 0 and 510
// absent when the file system keeps no creation (birth) time.
void AddFileFacts(const char* path, records::QornLibClient* record, u32 flags);

namespace internal {
// Content words: little-endian 32-bit words in file order, a last 1-3 bytes padded with zero bytes.
struct ContentSums {
  u32 xorWord = 0;
  u32 sum = 0;
};
void AddContentWords(const u8* data, size_t size, ContentSums* sums);
// (seconds since 1970, nanoseconds) as a file time; 0 for times before 1601.
u64 FileTimeOf(i64 seconds, u32 nanoseconds);
}  // namespace internal

}  // namespace lw::exchange
