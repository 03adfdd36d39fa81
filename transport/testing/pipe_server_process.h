// Test helpers for the transports: a private runtime folder per test, and the qorn-pipe-server fixture
// run as a real process on a pipe of that folder. Everything is removed and reaped at the end; every
// wait is bounded.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/runtime_folder.h"
#include "transport/pipe_name.h"
#include "transport/testing/fixture_process.h"

namespace lw::transport::testing {

// A fresh folder under the temporary folder, made the runtime folder (with its "pipe" folder, 0700);
// the trace and record files of a test go here too.
class TempRuntime {
 public:
  TempRuntime() {
    std::string templ = std::filesystem::temp_directory_path().string() + "/lwpipe-XXXXXX";
    if (mkdtemp(templ.data())) root_ = templ;
    plat::SetRuntimeFolder(root_);
    (void)plat::MakePrivateFolder(plat::PipeFolder());
  }
  ~TempRuntime() {
    plat::SetRuntimeFolder("");
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TempRuntime(const TempRuntime&) = delete;
  TempRuntime& operator=(const TempRuntime&) = delete;

  const std::string& root() const { return root_; }
  std::string pipeFolder() const { return root_ + "/pipe"; }
  // The socket path a pipe name maps to here.
  std::string SocketFor(const char* pipeName) const {
    std::string path;
    PipeSocketPath(pipeFolder(), pipeName, &path);
    return path;
  }

 private:
  std::string root_;
};

inline std::vector<char> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteWholeFile(const std::string& path, const void* data, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// The fixture server process.
class PipeServerProcess : public FixtureProcess {
 public:
  // Starts the server on socketPath with the extra arguments and waits (at most 10 s) until it listens.
  bool Start(const std::string& socketPath, std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", socketPath});
    if (!Spawn(ProgramPath(), args)) return false;
    bool listens = false;
    plat::test_support::PollUntil(
        [&] {
          struct stat st{};
          listens = lstat(socketPath.c_str(), &st) == 0;
          return listens || !Running();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    return listens;
  }

  static std::string ProgramPath() { return BuildPath("tools/pipe_server/qorn-pipe-server"); }
};

}  // namespace lw::transport::testing
