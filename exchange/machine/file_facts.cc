#include "exchange/machine/file_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "exchange/machine/volume_serial.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/rdatetime_types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

constexpr size_t kChunk = 4096;
// Sixteen chunks per read: the same words as 4096-byte reads (chunks are filled, so only the file's end
// is padded), at a sixteenth of the system calls.
constexpr size_t kReadSize = 16 * kChunk;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr i64 kFileTimeEpochOffset = 11644473600;
// The last year a file time converts to a calendar time.
constexpr i32 kLastCalendarYear = 30827;

struct Time {
  i64 seconds = 0;
  u32 nanoseconds = 0;
};

// Reads until the buffer is full or the file ends, so that a short read in the middle of the file
// never shifts the words. False when a read fails.
bool FillChunk(int fd, u8* buffer, size_t* got) {
  *got = 0;
  while (*got < kReadSize) {
    const ssize_t n = ::read(fd, buffer + *got, kReadSize - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

void Checksum(int fd, records::QornLibClient* record) {
  internal::ContentSums sums;
  std::unique_ptr<u8[]> buffer(new u8[kReadSize]);
  for (;;) {
    size_t got = 0;
    const bool ok = FillChunk(fd, buffer.get(), &got);
    internal::AddContentWords(buffer.get(), got, &sums);
    if (!ok || got < kReadSize) break;
  }
  record->AddNamedLong(520, "DataXOR", static_cast<i32>(sums.xorWord));
  record->AddNamedLong(521, "DataSum", static_cast<i32>(sums.sum));
}

u32 Attributes(const char* path, const struct statx& sx) {
  u32 attributes = 0;
  if (S_ISDIR(sx.stx_mode)) attributes |= 0x10;
  if ((sx.stx_mode & S_IWUSR) == 0) attributes |= 0x1;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) attributes |= 0x2;
  return attributes != 0 ? attributes : 0x80;
}

void AddPair(records::QornLibClient* record, u32 id, const char* name, u64 value) {
  record->AddNamedLongPair(id, name, static_cast<u32>(value), static_cast<u32>(value >> 32));
}

void AddCalendar(records::QornLibClient* record, u32 id, const char* name, const Time& t) {
  if (internal::FileTimeOf(t.seconds, t.nanoseconds) == 0) return;
  const time_t seconds = static_cast<time_t>(t.seconds);
  struct tm utc {};
  if (gmtime_r(&seconds, &utc) == nullptr || utc.tm_year + 1900 > kLastCalendarYear) return;
  foundation::SystemTime st;
  st.year = static_cast<u16>(utc.tm_year + 1900);
  st.month = static_cast<u16>(utc.tm_mon + 1);
  st.day_of_week = static_cast<u16>(utc.tm_wday);
  st.day = static_cast<u16>(utc.tm_mday);
  st.hour = static_cast<u16>(utc.tm_hour);
  st.minute = static_cast<u16>(utc.tm_min);
  st.second = static_cast<u16>(utc.tm_sec);
  st.milliseconds = static_cast<u16>(t.nanoseconds / 1000000);
  record->AddNamedTime(id, name, &st);
}

Time TimeOf(const struct statx_timestamp& ts) { return Time{ts.tv_sec, ts.tv_nsec}; }

}  // namespace

namespace internal {

void AddContentWords(const u8* data, size_t size, ContentSums* sums) {
  size_t i = 0;
  // Sixteen words at a time (XOR and the sum modulo 2^32 do not depend on the order of the words), in
  // four independent vectors of each, so that the loop runs at the speed of the loads rather than of one
  // chain of additions. The words are little-endian, as the machine's own.
  static_assert(std::endian::native == std::endian::little);
  using Lanes = u32 __attribute__((vector_size(16)));
  Lanes x0{}, x1{}, x2{}, x3{}, a0{}, a1{}, a2{}, a3{};
  for (; i + 64 <= size; i += 64) {
    Lanes w0, w1, w2, w3;
    std::memcpy(&w0, data + i, 16);
    std::memcpy(&w1, data + i + 16, 16);
    std::memcpy(&w2, data + i + 32, 16);
    std::memcpy(&w3, data + i + 48, 16);
    x0 ^= w0;
    x1 ^= w1;
    x2 ^= w2;
    x3 ^= w3;
    a0 += w0;
    a1 += w1;
    a2 += w2;
    a3 += w3;
  }
  const Lanes x = x0 ^ x1 ^ x2 ^ x3;
  const Lanes a = a0 + a1 + a2 + a3;
  for (int k = 0; k < 4; ++k) {
    sums->xorWord ^= x[k];
    sums->sum += a[k];
  }
  for (; i + 4 <= size; i += 4) {
    const u32 w = foundation::LoadU32(data + i);
    sums->xorWord ^= w;
    sums->sum += w;
  }
  if (i < size) {
    u8 last[4] = {};
    std::memcpy(last, data + i, size - i);
    const u32 w = foundation::LoadU32(last);
    sums->xorWord ^= w;
    sums->sum += w;
  }
}

u64 FileTimeOf(i64 seconds, u32 nanoseconds) {
  if (seconds < -kFileTimeEpochOffset || seconds > INT64_MAX - kFileTimeEpochOffset) return 0;
  const u64 since1601 = static_cast<u64>(seconds + kFileTimeEpochOffset);
  if (since1601 > (UINT64_MAX - 9999999) / 10000000) return 0;
  return since1601 * 10000000 + nanoseconds / 100;
}

}  // namespace internal

void AddFileFacts(const char* path, records::QornLibClient* record, u32 flags) {
  if (record == nullptr) return;
  if (record->GetTxLength() < 8 || record->GetTxRecordLength() <= 8) record->StartRecord("FILE");
  if (flags & kFileFactsPath) record->AddNamedCString(213, "Path", path != nullptr ? path : "");
  if (path == nullptr) return;
  // Directories open too; O_NONBLOCK keeps a FIFO without a writer from blocking the open.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct statx sx {};
  u32 serial = 0;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 || !VolumeSerialOfFd(fd, &serial)) {
    ::close(fd);
    return;
  }
  if ((flags & kFileFactsChecksum) && S_ISREG(sx.stx_mode) && sx.stx_size < static_cast<u64>(kFileFactsChecksumLimit)) {
    Checksum(fd, record);
  }
  ::close(fd);
  if ((flags & kFileFactsInfo) == 0) return;
  record->AddNamedLong(500, "Attributes", static_cast<i32>(Attributes(path, sx)));
  record->AddNamedLong(501, "VSN", static_cast<i32>(serial));
  record->AddNamedLong(502, "SizeH", static_cast<i32>(static_cast<u32>(sx.stx_size >> 32)));
  record->AddNamedLong(503, "SizeL", static_cast<i32>(static_cast<u32>(sx.stx_size)));
  record->AddNamedLong(504, "Links", static_cast<i32>(sx.stx_nlink));
  record->AddNamedLong(505, "IndexH", static_cast<i32>(static_cast<u32>(sx.stx_ino >> 32)));
  record->AddNamedLong(506, "IndexL", static_cast<i32>(static_cast<u32>(sx.stx_ino)));
  const bool born = (sx.stx_mask & STATX_BTIME) != 0;
  const Time created = born ? TimeOf(sx.stx_btime) : Time{};
  const Time accessed = TimeOf(sx.stx_atime);
  const Time written = TimeOf(sx.stx_mtime);
  AddPair(record, 507, "CreationTime", born ? internal::FileTimeOf(created.seconds, created.nanoseconds) : 0);
  AddPair(record, 508, "LastAccessTime", internal::FileTimeOf(accessed.seconds, accessed.nanoseconds));
  AddPair(record, 509, "LastWriteTime", internal::FileTimeOf(written.seconds, written.nanoseconds));
  if (born) AddCalendar(record, 510, "CreationTime2", created);
  AddCalendar(record, 511, "LastAccessTime2", accessed);
  AddCalendar(record, 512, "LastWriteTime2", written);
}

}  // namespace lw::exchange
