// Whether a process still runs: the stand-in for opening a process and asking for its exit code.
#pragma once

#include "platform/thread_id.h"

namespace plat {

// True while `pid` names a process that has not ended. A process that exists but that we may not
// signal (another user) counts as alive; a zombie (ended, not yet reaped) counts as ended. pid 0 is
// never alive. All processes sharing a lock must live in one pid namespace for this to mean anything.
bool ProcessIsAlive(ProcessId pid);

// The process's start time in clock ticks since boot (field 22 of its procfs stat line), or 0 when it
// cannot be read. Together with the pid it tells a process apart from a later one with the same pid.
u64 ProcessStartTime(ProcessId pid);

}  // namespace plat
