// Running a console tool and capturing what it writes. The tool is started by absolute path with an
// argument vector (never through a shell), with standard input from /dev/null, standard output and
// standard error into one pipe, and no other descriptor of ours. Safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"

namespace plat {

// Runs argv[0] with `argv` and collects its output until the pipe reaches end of file and the child has
// exited. When `timeout_ms` passes first, the child is killed; in every case it is reaped before the
// call returns. Fails (with whatever output arrived) when argv is empty, argv[0] is not absolute, the
// program cannot be started, or the time-out struck.
Status RunToolCapture(const std::vector<std::string>& argv, std::string* output, u32 timeout_ms);

}  // namespace plat
