/*
 * Serves positioned reads of a journal from one window of the file: buffer_ holds the bytes from
 * start_ up to start_ + length_. ReadAt copies out of the window and View lends a pointer into it.
 * Both refill the same buffer, so a refill by either one overwrites what an earlier View pointed
 * to. The functions at the end read a record header of eight bytes, four of tag and then a
 * little-endian length.
 */
#include "data/journal/journal_buffers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "data/journal/journal_mechanics_internal.h"
#include "foundation/encoding/little_endian.h"

namespace lw::data {

bool WipedBuffer::Reserve(size_t n) {
  if (n <= capacity_) return true;
  std::unique_ptr<u8[]> bigger(new (std::nothrow) u8[n]);
  if (!bigger) return false;
  // The old block is wiped and freed only once the new one is there, so a failed allocation leaves
  // the buffer as it was.
  Release();
  data_ = std::move(bigger);
  capacity_ = n;
  return true;
}

void WipedBuffer::Wipe() {
  // A plain memset just before the memory is freed could be optimised away; explicit_bzero is not.
  if (data_) explicit_bzero(data_.get(), capacity_);
}

void WipedBuffer::Wipe(size_t n) {
  if (data_) explicit_bzero(data_.get(), std::min(n, capacity_));
}

void WipedBuffer::Release() {
  Wipe();
  data_.reset();
  capacity_ = 0;
}

namespace {

i64 PreadFully(int fd, u8* dst, i64 n, i64 position) {
  i64 got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, dst + got, static_cast<size_t>(n - got), position + got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  return got;
}

}  // namespace

LW_JOURNAL_MECHANICS i64 JournalReadCache::ReadAt(i64 position, u8* dst, i64 n) {
  if (fd_ < 0 || position < 0 || n <= 0) return 0;
  i64 got = 0;
  // A read may straddle the window. With bytes 0 to 65535 cached, 1000 bytes from 65000 take 536
  // from the buffer, then a refill at 65536 supplies the other 464.
  while (n > 0) {
    if (position >= start_ && position < start_ + length_) {
      const i64 take = std::min(n, start_ + length_ - position);
      std::memcpy(dst, buffer_.data() + (position - start_), static_cast<size_t>(take));
      got += take;
      dst += take;
      position += take;
      n -= take;
      continue;
    }
    if (n >= static_cast<i64>(kSize)) {
      const i64 r = PreadFully(fd_, dst, n, position);
      return got + r;
    }
    if (!buffer_.Reserve(kSize)) return got + PreadFully(fd_, dst, n, position);
    const i64 r = PreadFully(fd_, buffer_.data(), static_cast<i64>(kSize), position);
    filled_ = r < 0 ? static_cast<i64>(kSize) : std::max(filled_, r);
    if (r <= 0) break;
    start_ = position;
    length_ = r;
  }
  return got;
}

LW_JOURNAL_MECHANICS const u8* JournalReadCache::View(i64 position, i64 n) {
  if (fd_ < 0 || position < 0 || n <= 0 || n > static_cast<i64>(kSize)) return nullptr;
  // The whole range must lie in the window, as a pointer cannot span two fills: 8 bytes at 65530
  // with 0 to 65535 cached cause a refill starting at 65530.
  if (!(position >= start_ && position + n <= start_ + length_)) {
    if (!buffer_.Reserve(kSize)) return nullptr;
    const i64 r = PreadFully(fd_, buffer_.data(), static_cast<i64>(kSize), position);
    filled_ = r < 0 ? static_cast<i64>(kSize) : std::max(filled_, r);
    if (r <= 0) {
      length_ = 0;
      return nullptr;
    }
    start_ = position;
    length_ = r;
    if (n > length_) return nullptr;
  }
  return buffer_.data() + (position - start_);
}

void JournalReadCache::Wipe() {
  // Uses filled_ and not length_, because a short refill leaves older bytes behind it: after reads
  // of 60000 and then 100 bytes, 60000 must be cleared.
  buffer_.Wipe(static_cast<size_t>(filled_));
  filled_ = 0;
  length_ = 0;
}

bool TagCharactersValid(const u8* header) {
  return internal::kTagByte[header[0]] && internal::kTagByte[header[1]] && internal::kTagByte[header[2]] &&
         internal::kTagByte[header[3]];
}

// A length word with its top bit set comes out negative (0xFFFFFFFF is -1), so the callers' test
// for at least 8 rejects it.
i32 HeaderLength(const u8* header) { return static_cast<i32>(foundation::LoadU32(header + 4)); }

bool IsDeletedTag(const u8* header) {
  return std::memcmp(header, "JUNK", 4) == 0 || std::memcmp(header, "DELE", 4) == 0;
}

}  // namespace lw::data
