// Facts of a process's threads from procfs: the list of its tasks and each task's times. Raw system
// calls into fixed buffers, so the crash handler can use them.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// The thread ids of process `pid` (0: this process) in directory order, at most `capacity`; -1 when the
// task folder cannot be read.
i32 ListTasks(u32 pid, u32* tids, i32 capacity);

struct TaskTimes {
  i64 createUnixSeconds = 0;  // when the thread started (UTC seconds since 1970)
  i64 kernelMs = 0;
  i64 userMs = 0;
};

// The times of thread `tid` of process `pid` (0: this process); false when its stat file cannot be read.
bool ReadTaskTimes(u32 pid, u32 tid, TaskTimes* out);

// Reads up to size - 1 bytes of a small procfs file into buffer (NUL-terminated); the count, or -1.
i64 ReadSmallFile(const char* path, char* buffer, size_t size);

}  // namespace lw::exchange
