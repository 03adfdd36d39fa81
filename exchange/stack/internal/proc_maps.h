// The executable mappings of this process, read from /proc/self/maps with plain system calls into
// buffers on the stack: no allocation and no lock, so a crash handler may call it.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::exchange::internal {

struct CodeMapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  u64 offset = 0;     // file offset of the mapping's first byte
  char path[256] = {};  // empty for anonymous mappings and for paths too long to keep whole
};

// The executable mapping that holds `pc`. False when none does or the table cannot be read.
bool FindCodeMapping(uintptr_t pc, CodeMapping* out);

// Reads one line of the table's form ("start-end perms offset dev inode path"). False for a line of
// another form.
bool ParseMapsLine(const char* line, size_t length, CodeMapping* out, bool* executable);

}  // namespace lw::exchange::internal
