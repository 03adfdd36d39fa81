// Readers of the kernel's text files that the crash report and the process descriptions use:
// /proc/self/maps lines, /proc/self/task/<tid>/stat and the MemAvailable line of /proc/meminfo.
// Pure functions over caller memory: they allocate nothing, so the crash handler can use them, and they
// never read outside the bytes given (the text is the kernel's, but a reader is never trusted blindly).
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// One line of /proc/<pid>/maps: "start-end perms offset dev inode [path]".
struct MapsLine {
  uintptr_t start = 0;
  uintptr_t end = 0;
  char perms[4] = {};  // "rwxp" letters or '-'
  u64 offset = 0;
  u64 inode = 0;
  const char* path = nullptr;  // into the line; null when the mapping has no name
  size_t pathLength = 0;
};

// False when the line does not have the layout (a field missing, a number too long, end below start).
bool ParseMapsLine(const char* line, size_t length, MapsLine* out);

// The report's protection text of a mapping's permission letters: r-- R, rw-s W, rw-p Wc, --x E,
// r-x Er, rwxs Ew, rwxp Ec, --- N (and the nearest of these for the other combinations).
const char* ProtectionText(const char perms[4]);

// 'R' (reserved) for an inaccessible private mapping, 'C' (committed) for any other.
char StateLetter(const char perms[4]);

// Cuts a byte stream into lines of at most kMaxLine bytes; a longer line is passed on cut and its rest
// dropped. Feed returns the bytes consumed and sets *line when a line is complete.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 1024;

  // Consumes bytes from [data, data + n) up to and including the next line feed; true when a line
  // ended (then *line/*length name it until the next call). A last line without a line feed is given by
  // Finish.
  size_t Feed(const char* data, size_t n, const char** line, size_t* length, bool* complete);
  bool Finish(const char** line, size_t* length);

 private:
  char buffer_[kMaxLine];
  size_t size_ = 0;
  bool cut_ = false;
};

// The fields of a task's stat line that the reports use, in clock ticks.
struct TaskStat {
  u64 userTicks = 0;
  u64 kernelTicks = 0;
  u64 startTicks = 0;  // after boot
};

// False when the text does not hold them (the command name may contain anything: the fields are
// counted from the last ')').
bool ParseTaskStat(const char* text, size_t length, TaskStat* out);

// The value of "MemAvailable:  N kB" in /proc/meminfo text, in bytes; false when absent.
bool ParseMemAvailable(const char* text, size_t length, u64* bytes);

}  // namespace lw::exchange
