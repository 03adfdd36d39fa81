// Running a console tool and returning what it printed (standard output and standard error together).
// The tool is named by absolute path with an argument vector and never goes through a shell; a tool that
// hangs is killed after kCaptureTimeoutMs. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/values/rstring.h"
#include "platform/types.h"

namespace lw::foundation {

// Tools that find their files locked answer with exactly this text; such answers are retried.
extern const char kSharingViolationMessage[];
constexpr u32 kCaptureTimeoutMs = 30000;
constexpr u32 kCaptureRetryPauseMs = 500;

// Up to 30 attempts, 500 ms apart (through plat::SleepMs), while the output equals the sharing-violation
// message ignoring case; the output of the last attempt is returned. A tool that cannot be started gives "".
RString RunProgramCapture(const std::vector<std::string>& argv);
// The same with the caller's number of attempts (at least 1).
RString RunProgramCaptureEx(const std::vector<std::string>& argv, i32 attempts);

}  // namespace lw::foundation
