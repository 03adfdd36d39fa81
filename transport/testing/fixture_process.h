// A fixture program run as a real child of the test: started with plat::Spawn, stopped with a signal and
// always reaped (SIGKILL when it has not ended 10 s after the signal).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process_spawn.h"
#include "platform/testing/poll_until.h"

namespace lw::transport::testing {

class FixtureProcess {
 public:
  FixtureProcess() = default;
  ~FixtureProcess() { Stop(); }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  // A program of the build tree (ctest gives the tests LW_BUILD_DIR), e.g. "tools/x/prog".
  static std::string BuildPath(const char* relative) {
    const char* build = getenv("LW_BUILD_DIR");
    return std::string(build ? build : ".") + "/" + relative;
  }

  pid_t pid() const { return pid_; }

  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Stops with sig and reaps (SIGKILL after 10 s).
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    if (plat::test_support::PollUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(10))) {
      pid_ = -1;
      return;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 protected:
  bool Spawn(const std::string& program, const std::vector<std::string>& args) {
    return plat::Spawn(program, args, &pid_).ok();
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace lw::transport::testing
