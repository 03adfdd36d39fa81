// Allocation-free text output for the diagnostics: lines are built in a fixed buffer and written to a
// file descriptor (usable from a signal handler) or to a stdio stream. Nothing here allocates, takes a
// lock of its own or depends on the locale.
#pragma once

#include <cstdio>
#include <cstring>

#include "platform/types.h"

namespace lw::exchange {

// Where text goes: a descriptor (written with write(2), unbuffered) or a stdio stream.
class TextSink {
 public:
  static TextSink ToFd(int fd) { return TextSink(fd, nullptr); }
  static TextSink ToStream(FILE* stream) { return TextSink(-1, stream); }

  // Writes all n bytes (short writes and EINTR are retried); errors are dropped, a report never fails.
  void Write(const char* data, size_t n) const;
  void Write(const char* text) const;

 private:
  TextSink(int fd, FILE* stream) : fd_(fd), stream_(stream) {}
  int fd_;
  FILE* stream_;
};

// One line (or a few) under construction. Text past the capacity is cut, never written out of bounds.
class LineBuilder {
 public:
  static constexpr size_t kCapacity = 888;

  LineBuilder& Str(const char* text);
  LineBuilder& Str(const char* text, size_t n) {
    const size_t room = kCapacity - size_;
    if (n > room) n = room;
    std::memcpy(buffer_ + size_, text, n);
    size_ += n;
    return *this;
  }
  LineBuilder& Char(char c) {
    if (size_ < kCapacity) buffer_[size_++] = c;
    return *this;
  }
  // `digits` hex digits (leading zeros kept; a wider value shows all its digits), upper or lower case.
  LineBuilder& Hex(u64 value, int digits, bool upper);
  LineBuilder& Dec(i64 value);
  LineBuilder& Unsigned(u64 value);
  // A pointer-wide value as 16 upper-case hex digits, without "0x".
  LineBuilder& Ptr(uintptr_t value) { return Hex(value, 16, true); }

  const char* data() const { return buffer_; }
  size_t size() const { return size_; }
  void Clear() { size_ = 0; }
  // Writes what was built and starts over.
  void FlushTo(const TextSink& sink) {
    sink.Write(buffer_, size_);
    size_ = 0;
  }

 private:
  char buffer_[kCapacity];
  size_t size_ = 0;
};

}  // namespace lw::exchange
