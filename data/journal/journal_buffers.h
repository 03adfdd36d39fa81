// The buffers of a journal reader: a read cache over a file descriptor, and a growable buffer that is
// overwritten before its memory is given back (journals also carry key material).
#pragma once

#include <memory>

#include "platform/types.h"

namespace lw::data {

class WipedBuffer {
 public:
  WipedBuffer() = default;
  ~WipedBuffer() { Wipe(); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  // Room for n bytes (the contents are not kept when it grows); false when no memory could be had.
  bool Reserve(size_t n);
  u8* data() { return data_.get(); }
  size_t capacity() const { return capacity_; }
  // Zeroes every byte held.
  void Wipe();
  // Zeroes the first n bytes (those written since the last wipe).
  void Wipe(size_t n);
  // Zeroes and gives the memory back.
  void Release();

 private:
  std::unique_ptr<u8[]> data_;
  size_t capacity_ = 0;
};

// Positioned reads through a 64 KiB cache; reads of a whole cache or more go straight to the file.
class JournalReadCache {
 public:
  static constexpr size_t kSize = 64 * 1024;

  void Attach(int fd) {
    fd_ = fd;
    length_ = 0;
  }
  // Up to n bytes from position into dst; the bytes that could be had (fewer at the end of the file).
  i64 ReadAt(i64 position, u8* dst, i64 n);
  // The n bytes at position where the cache holds them (read into it when they fit and are not there
  // yet), valid until the next read; null when they are not all to be had that way.
  const u8* View(i64 position, i64 n);
  // Forgets what it holds (after a write).
  void Invalidate() { length_ = 0; }
  void Wipe();

 private:
  int fd_ = -1;
  WipedBuffer buffer_;
  i64 start_ = 0;
  i64 length_ = 0;
  // How far into the buffer reads have written since it was last wiped: a wipe clears that much, not
  // the whole buffer, when a journal was short (a read that failed counts as having written it all, as it
  // may have written part before failing).
  i64 filled_ = 0;
};

// A header's tag is four letters or digits; its length word at least 8.
bool TagCharactersValid(const u8* header);
i32 HeaderLength(const u8* header);
inline bool HeaderPlausible(const u8* header) { return TagCharactersValid(header) && HeaderLength(header) >= 8; }
// A length of a header at `position` that holds at least the header and ends by `end` (in 64 bits).
inline bool HeaderLengthFits(i32 length, i64 position, i64 end) { return length >= 8 && position + length <= end; }
// Plausible, and the record ends at or before end.
inline bool HeaderValidAt(const u8* header, i64 position, i64 end) {
  return TagCharactersValid(header) && HeaderLengthFits(HeaderLength(header), position, end);
}
bool IsDeletedTag(const u8* header);

}  // namespace lw::data
