// A private X server for tests that show real windows: started on a display number the server picks
// itself (so parallel tests never meet), stopped and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace plat::testing {

// Starts `args[0]` (an absolute path) with `args`, stderr to /dev/null and, when out_fd >= 0, out_fd as
// its descriptor 3. Returns the pid, or -1.
pid_t SpawnQuiet(std::vector<std::string> args, int out_fd = -1);

class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screen = "1280x1024x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", or empty when no server could be started (not installed, or it gave no display).
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace plat::testing
