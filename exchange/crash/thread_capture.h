// Contexts of this process's other threads, taken by the threads themselves: each is sent a signal
// (SIGRTMIN+3, through tgkill), and its handler copies its registers and walks its own frames into a
// preallocated entry, then either goes on at once or, in a crash, parks until the process ends. A thread
// that has not answered within the time-out is left out.
//
// Nothing here allocates: the crash handler uses it. One listing runs at a time in the process; a second
// caller gets -1 at once (the crash handler waits a little for a listing in progress).
#pragma once

#include "exchange/diagnostics/thread_context.h"
#include "platform/types.h"

namespace lw::exchange {

// The signal the threads are asked with.
int ThreadCaptureSignal();

// Installs the signal's handler (SA_RESTART, so the interrupted thread's system calls go on). Idempotent;
// false when sigaction fails.
bool InstallThreadCapture();

struct CapturedThread {
  u32 tid = 0;
  bool copied = false;  // false: it did not answer in time
  ThreadContext context;
};

enum class CaptureHold {
  kCopyOnly,  // each thread runs again as soon as its context is copied
  kPark,      // each thread stays parked (the crash handler: until the process ends)
};

// Asks every other thread of the process (the caller is left out) and waits up to timeoutMs for the
// answers. The number of threads asked, or -1 when another listing is in progress or the task list
// cannot be read. The entries stay valid until EndThreadCapture.
i32 BeginThreadCapture(CaptureHold hold, u32 timeoutMs, u32 busyWaitMs = 0);
const CapturedThread& CapturedThreadAt(i32 index);
// Ends the listing (parked threads stay parked: only the end of the process releases them).
void EndThreadCapture();

// Fills the stack bounds of thread `tid` from what is known of it (its start record, or the main thread's
// stack); false when unknown.
bool KnownStackBounds(u32 tid, uintptr_t* low, uintptr_t* high);

// Remembers the main thread's stack bounds (called at start-up, where they can be worked out).
void RememberMainThreadStack(u32 tid, uintptr_t low, uintptr_t high);

}  // namespace lw::exchange
