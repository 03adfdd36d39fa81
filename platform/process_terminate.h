// Ending another process at once: the stand-in for terminating a process by handle. Callers check
// first that the pid still names the process they mean (liveness and start time, platform/process_alive.h);
// the signal goes through a process descriptor so that it reaches the process opened, never a later one.
// The ended process's exit status is "killed by SIGKILL": an exit code of the caller's choosing cannot
// be given on Linux.
#pragma once

#include <functional>

#include "platform/status.h"
#include "platform/thread_id.h"

namespace plat {

Status TerminateProcess(ProcessId pid);

// Ends `pid` only when, with a descriptor of that very process already held (so that the pid cannot
// pass to a later process between the checks and the signal), `still_meant()` confirms it and the
// process runs as this process's user (real and effective ids). For pids read from places other
// processes can write: an error, and nothing sent, when any check fails.
Status TerminateProcessIf(ProcessId pid, const std::function<bool()>& still_meant);

}  // namespace plat
