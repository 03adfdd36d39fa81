// Helper processes for cross-process tests. A helper is a real program (the process fixture in tools/,
// roles chosen by argument) started with posix_spawn; its standard output is a result pipe that the test
// reads line by line. Every wait is bounded, and a helper still running when its object goes is killed
// by pid and reaped, so a failing test leaves no process behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"
#include "platform/unique_fd.h"

namespace plat::test_support {

// The process fixture program of this build tree (LW_BUILD_DIR/tools/proc_fixture/lw-proc-fixture).
std::string ProcFixturePath();

class HelperProcess {
 public:
  HelperProcess() = default;
  ~HelperProcess() { Kill(); }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Starts `path` with `args` (the test's shared-memory instance argument goes first, so that the helper
  // meets this test's objects and no other test's).
  Status Start(const std::string& path, const std::vector<std::string>& args);

  // The next line of the helper's output (without the newline); false on time-out or end of output.
  bool ReadLine(std::string* line, u32 timeout_ms);
  // Reads lines until one starts with `prefix`; the whole line goes to *line.
  bool ReadLineStartingWith(const std::string& prefix, std::string* line, u32 timeout_ms);

  // Waits up to `timeout_ms` for the helper to end and reaps it; *status gets the waitpid status.
  bool WaitExit(int* status, u32 timeout_ms);
  // SIGKILL (through a pidfd) and reap; nothing when it has ended and been reaped already.
  void Kill();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd pidfd_;
  std::string buffer_;
};

}  // namespace plat::test_support
