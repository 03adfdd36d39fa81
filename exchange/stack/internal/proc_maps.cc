/*
 * Finds the executable mapping of this process that holds a code address. FindCodeMapping reads
 * the table in chunks, gathers one line at a time in a second buffer and passes each finished line
 * to ParseMapsLine, whose small helpers advance a shared cursor. The first executable range around
 * the address ends the search, and no state outlives a call.
 */
#include "exchange/stack/internal/proc_maps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lw::exchange::internal {

namespace {

// Parses hexadecimal digits at *p (at most 16); false when there are none or too many.
bool ParseHex(const char** p, const char* end, u64* value) {
  u64 v = 0;
  int digits = 0;
  while (*p < end) {
    const char c = **p;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    // Sixteen digits fill all 64 bits of v, so a seventeenth would shift the first one out.
    if (++digits > 16) return false;
    v = (v << 4) | static_cast<u64>(d);
    ++*p;
  }
  *value = v;
  return digits > 0;
}

bool Expect(const char** p, const char* end, char c) {
  if (*p >= end || **p != c) return false;
  ++*p;
  return true;
}

void SkipField(const char** p, const char* end) {
  while (*p < end && **p != ' ') ++*p;
}

void SkipSpaces(const char** p, const char* end) {
  while (*p < end && **p == ' ') ++*p;
}

}  // namespace

bool ParseMapsLine(const char* line, size_t length, CodeMapping* out, bool* executable) {
  const char* p = line;
  const char* end = line + length;
  u64 start = 0, stop = 0, offset = 0;
  if (!ParseHex(&p, end, &start) || !Expect(&p, end, '-') || !ParseHex(&p, end, &stop)) return false;
  // Four permission characters such as r-xp must remain, because p[2] is read next without a check
  // of its own.
  if (!Expect(&p, end, ' ') || end - p < 4) return false;
  *executable = p[2] == 'x';
  p += 4;
  if (!Expect(&p, end, ' ') || !ParseHex(&p, end, &offset) || !Expect(&p, end, ' ')) return false;
  SkipField(&p, end);  // device
  SkipSpaces(&p, end);
  SkipField(&p, end);  // inode
  SkipSpaces(&p, end);
  // The mapping is first written here, after the last check that can fail; *executable may already
  // be set when false is returned.
  out->start = static_cast<uintptr_t>(start);
  out->end = static_cast<uintptr_t>(stop);
  out->offset = offset;
  const size_t pathLength = static_cast<size_t>(end - p);
  // The terminating NUL needs a byte too: 255 characters fit the 256-byte array, 256 do not.
  if (pathLength >= sizeof out->path) {
    out->path[0] = 0;  // a cut path could name another file
  } else {
    std::memcpy(out->path, p, pathLength);
    out->path[pathLength] = 0;
  }
  return true;
}

bool FindCodeMapping(uintptr_t pc, CodeMapping* out) {
  int fd;
  do {
    fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char chunk[4096];
  char line[512];
  // Both line variables live outside the read loop because a line can start in one chunk and end
  // in the next.
  size_t lineLength = 0;
  bool lineTooLong = false;
  bool found = false;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = chunk[i];
      if (c != '\n') {
        // Bytes past the buffer are dropped but still consumed up to the newline, so the address
        // range at the front of a long line can still match.
        if (lineLength < sizeof line) {
          line[lineLength++] = c;
        } else {
          lineTooLong = true;
        }
        continue;
      }
      CodeMapping mapping;
      bool executable = false;
      if (ParseMapsLine(line, lineLength, &mapping, &executable) && executable && mapping.start <= pc &&
          pc < mapping.end) {
        if (lineTooLong) mapping.path[0] = 0;
        *out = mapping;
        found = true;
      }
      lineLength = 0;
      lineTooLong = false;
    }
    if (found) break;
  }
  close(fd);
  return found;
}

}  // namespace lw::exchange::internal
