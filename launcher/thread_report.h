// Where each thread of this process stands, as text for a person: for a start that has not ended within
// its bound. Each thread is asked for its context through the exchange's thread capture
// (exchange/crash/thread_capture.h) and its frames are named by its stack walk's look-up; a thread that
// cannot answer (it waits inside the kernel, where no signal reaches it) is shown
// by what the kernel says of it: its state, the call it is in and, where it may be read, its kernel stack.
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"

namespace lw::launcher {

// The text, handed to `emit` piece by piece: first what the kernel says of every thread (which takes no
// lock of the process), then each thread's named frames, the calling thread's first (naming reads the
// loader's lists: should a hung thread hold them, what came before is out already). Waits at most
// `answerMs` for the others' answers. Allocates (not for a crash handler); one listing at a time in the
// process (a second caller waits a little, then the others are left out with a line that says so).
void WhereThreadsStand(const std::function<void(const std::string&)>& emit, u32 answerMs = 1000);

}  // namespace lw::launcher
