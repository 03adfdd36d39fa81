// The kernel's 32-bit thread and process ids. Ids are what lock owners, temporary names and reports
// carry, so they must be the kernel's numbers (gettid/getpid), never pthread_self.
#pragma once

#include "platform/types.h"

namespace plat {

using ThreadId = u32;
using ProcessId = u32;

// The calling thread's kernel id. Cached per thread; the cache is dropped in a forked child.
ThreadId CurrentThreadId();
// The process id. Cached; the cache is dropped in a forked child.
ProcessId CurrentProcessId();

}  // namespace plat
