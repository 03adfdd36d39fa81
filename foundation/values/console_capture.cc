/*
 * Runs a console tool and runs it again, after a pause, while its whole output is the
 * sharing-violation message.
 */
#include "foundation/values/console_capture.h"

#include <strings.h>

#include "platform/console_tool.h"
#include "platform/clock.h"

namespace lw::foundation {

const char kSharingViolationMessage[] =
    "Win32 Error: The process cannot access the file because it is being used by another process.";

RString RunProgramCaptureEx(const std::vector<std::string>& argv, i32 attempts) {
  if (attempts < 1) attempts = 1;
  std::string output;
  for (i32 attempt = 1;; ++attempt) {
    // A failed start or a time-out still returns whatever the tool printed before.
    (void)plat::RunToolCapture(argv, &output, kCaptureTimeoutMs);
    if (output.empty() || strcasecmp(output.c_str(), kSharingViolationMessage) != 0) break;
    // Testing the count before sleeping avoids a pause after the last attempt: 3 attempts sleep
    // twice, 1000 ms in all.
    if (attempt >= attempts) break;
    plat::SleepMs(kCaptureRetryPauseMs);
  }
  return RString(output.data(), static_cast<i32>(output.size()));
}

RString RunProgramCapture(const std::vector<std::string>& argv) { return RunProgramCaptureEx(argv, 30); }

}  // namespace lw::foundation
