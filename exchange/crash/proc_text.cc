/*
 * Parses kernel text with a cursor that moves from p towards end: small helpers each take one
 * piece or report failure, and the parsers chain them so that the first mismatch ends the parse.
 * Bounds are checked before a byte is read, so the text needs no terminator. The parsers write
 * their result only once everything they need has been accepted. LineSplitter is the one part with
 * state: it gathers bytes across calls until a line feed arrives.
 */
#include "exchange/crash/proc_text.h"

#include <cstring>

namespace lw::exchange {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number at *p (base 16 or 10) of at most 16 hex / 20 decimal digits, no wrap; the cursor moves past it.
bool Number(const char** p, const char* end, int base, u64* out) {
  u64 v = 0;
  const char* s = *p;
  size_t digits = 0;
  while (s < end) {
    const int d = base == 16 ? HexDigit(*s) : (*s >= '0' && *s <= '9' ? *s - '0' : -1);
    if (d < 0) break;
    u64 next = 0;
    // The value is limited, not the digit count: leading zeros cost nothing, while hex 1 followed
    // by 16 zeros fails because 2^60 * 16 no longer fits in 64 bits. On failure the cursor stays
    // where it was.
    if (__builtin_mul_overflow(v, static_cast<u64>(base), &next) || __builtin_add_overflow(next, static_cast<u64>(d), &v))
      return false;
    ++s;
    ++digits;
  }
  if (digits == 0) return false;
  *p = s;
  *out = v;
  return true;
}

bool Expect(const char** p, const char* end, char c) {
  if (*p >= end || **p != c) return false;
  ++*p;
  return true;
}

void SkipSpaces(const char** p, const char* end) {
  while (*p < end && **p == ' ') ++*p;
}

bool SkipToken(const char** p, const char* end) {
  const char* s = *p;
  while (s < end && *s != ' ') ++s;
  // An empty token is a failure, so two spaces in a row do not pass for a field.
  if (s == *p) return false;
  *p = s;
  return true;
}

}  // namespace

bool ParseMapsLine(const char* line, size_t length, MapsLine* out) {
  const char* p = line;
  const char* end = line + length;
  while (end > p && (end[-1] == '\n' || end[-1] == '\r')) --end;
  MapsLine m;
  u64 start = 0, stop = 0;
  if (!Number(&p, end, 16, &start) || !Expect(&p, end, '-') || !Number(&p, end, 16, &stop) || stop < start) return false;
  m.start = static_cast<uintptr_t>(start);
  m.end = static_cast<uintptr_t>(stop);
  // Four bytes must remain before the memcpy; which letters they are is not checked.
  if (!Expect(&p, end, ' ') || end - p < 4) return false;
  std::memcpy(m.perms, p, 4);
  p += 4;
  if (!Expect(&p, end, ' ') || !Number(&p, end, 16, &m.offset) || !Expect(&p, end, ' ')) return false;
  if (!SkipToken(&p, end) || !Expect(&p, end, ' ')) return false;  // device "maj:min"
  if (!Number(&p, end, 10, &m.inode)) return false;
  SkipSpaces(&p, end);
  if (p < end) {
    // The path is not copied: it is valid only as long as the caller's line, and runs to the end,
    // inner spaces included.
    m.path = p;
    m.pathLength = static_cast<size_t>(end - p);
  }
  *out = m;
  return true;
}

const char* ProtectionText(const char perms[4]) {
  const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x', shared = perms[3] == 's';
  // Execute is tested first and write outranks read, so -wxp gives Ec just as rwxp does.
  if (x) {
    if (w) return shared ? "Ew" : "Ec";
    return r ? "Er" : "E";
  }
  if (w) return shared ? "W" : "Wc";
  return r ? "R" : "N";
}

char StateLetter(const char perms[4]) {
  return std::memcmp(perms, "---p", 4) == 0 ? 'R' : 'C';
}

// Returns at the first line feed even with input left, so the caller must pass the rest in again.
// *line points into buffer_, which the following bytes overwrite.
size_t LineSplitter::Feed(const char* data, size_t n, const char** line, size_t* length, bool* complete) {
  *complete = false;
  size_t used = 0;
  while (used < n) {
    const char c = data[used++];
    if (c == '\n') {
      *line = buffer_;
      *length = size_;
      *complete = true;
      size_ = 0;
      cut_ = false;
      return used;
    }
    if (size_ < kMaxLine) {
      buffer_[size_++] = c;
    } else {
      cut_ = true;
    }
  }
  return used;
}

bool LineSplitter::Finish(const char** line, size_t* length) {
  // An empty rest is no line: input that ended in a line feed gives nothing more here.
  if (size_ == 0) return false;
  *line = buffer_;
  *length = size_;
  size_ = 0;
  cut_ = false;
  return true;
}

bool ParseTaskStat(const char* text, size_t length, TaskStat* out) {
  const char* end = text + length;
  const char* p = end;
  while (p > text && p[-1] != ')') --p;
  if (p == text) return false;
  // Fields counted from 3 (state) on; utime is 14, stime 15, starttime 22.
  u64 values[23] = {};
  // p stands just after the last ')', so each field is expected with its leading space. The other
  // fields are skipped as tokens because some, such as the state letter or -1, are not unsigned
  // numbers.
  for (int field = 3; field <= 22; ++field) {
    if (!Expect(&p, end, ' ')) return false;
    if (field == 14 || field == 15 || field == 22) {
      if (!Number(&p, end, 10, &values[field])) return false;
      if (p < end && *p != ' ' && *p != '\n') return false;
    } else if (!SkipToken(&p, end)) {
      return false;
    }
  }
  out->userTicks = values[14];
  out->kernelTicks = values[15];
  out->startTicks = values[22];
  return true;
}

bool ParseMemAvailable(const char* text, size_t length, u64* bytes) {
  static constexpr char kKey[] = "MemAvailable:";
  constexpr size_t kKeyLength = sizeof kKey - 1;
  const char* end = text + length;
  for (const char* line = text; line < end;) {
    const char* stop = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (stop == nullptr) stop = end;
    // The length test comes first so that memcmp stays inside the line.
    if (static_cast<size_t>(stop - line) > kKeyLength && std::memcmp(line, kKey, kKeyLength) == 0) {
      const char* p = line + kKeyLength;
      SkipSpaces(&p, stop);
      u64 kb = 0;
      // The limit keeps the multiplication below from wrapping; 2048 kB becomes 2097152 bytes.
      if (!Number(&p, stop, 10, &kb) || kb > UINT64_MAX / 1024) return false;
      *bytes = kb * 1024;
      return true;
    }
    if (stop == end) break;
    line = stop + 1;
  }
  return false;
}

}  // namespace lw::exchange
