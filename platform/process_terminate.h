// Ending another process at once: the stand-in for terminating a process by handle. Callers check
// first that the pid still names the process they mean (liveness and start time, platform/process_alive.h);
// the signal goes through a process descriptor so that it reaches the process opened, never a later one.
// The ended process's exit status is "killed by SIGKILL": an exit code of the caller's choosing cannot
// be given on Linux.
#pragma once

#include "platform/status.h"
#include "platform/thread_id.h"

namespace plat {

Status TerminateProcess(ProcessId pid);

}  // namespace plat
