/*
 * Sends text to a descriptor or a stdio stream and formats numbers into LineBuilder's fixed buffer
 * without printf. A sink with a stream uses it and ignores the descriptor.
 */
#include "exchange/diagnostics/text_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lw::exchange {

void TextSink::Write(const char* data, size_t n) const {
  if (n == 0) return;
  if (stream_ != nullptr) {
    (void)std::fwrite(data, 1, n, stream_);
    return;
  }
  if (fd_ < 0) return;
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void TextSink::Write(const char* text) const {
  if (text != nullptr) Write(text, std::strlen(text));
}

LineBuilder& LineBuilder::Str(const char* text) {
  return text != nullptr ? Str(text, std::strlen(text)) : *this;
}

// Digits are gathered lowest first and put out in reverse. Hex(0x1a, 8, false) gathers two, pads
// with six zeros and gives 0000001a.
LineBuilder& LineBuilder::Hex(u64 value, int digits, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = set[value & 15];
    value >>= 4;
  } while (value != 0);
  for (int i = n; i < digits && i < 16; ++i) Char('0');
  while (n > 0) Char(tmp[--n]);
  return *this;
}

LineBuilder& LineBuilder::Unsigned(u64 value) {
  char tmp[20];
  size_t at = sizeof tmp;
  do {
    tmp[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return Str(tmp + at, sizeof tmp - at);
}

LineBuilder& LineBuilder::Dec(i64 value) {
  if (value < 0) {
    Char('-');
    // Negating as unsigned keeps the lowest i64 valid: its magnitude, 9223372036854775808, does
    // not fit in an i64.
    return Unsigned(static_cast<u64>(0) - static_cast<u64>(value));
  }
  return Unsigned(static_cast<u64>(value));
}

}  // namespace lw::exchange
