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

#include "platform/process_spawn.h"
#include "platform/runtime_folder.h"
#include "transport/pipe_name.h"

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
class PipeServerProcess {
 public:
  PipeServerProcess() = default;
  ~PipeServerProcess() { Stop(); }
  PipeServerProcess(const PipeServerProcess&) = delete;
  PipeServerProcess& operator=(const PipeServerProcess&) = delete;

  // Starts the server on socketPath with the extra arguments and waits (at most 10 s) until it listens.
  bool Start(const std::string& socketPath, std::vector<std::string> args) {
    socket_ = socketPath;
    args.insert(args.begin(), {"--socket", socketPath});
    if (!plat::Spawn(ProgramPath(), args, &pid_).ok()) return false;
    for (int i = 0; i < 1000; ++i) {
      struct stat st{};
      if (lstat(socketPath.c_str(), &st) == 0) return true;
      if (!Running()) return false;
      usleep(10000);
    }
    return false;
  }

  pid_t pid() const { return pid_; }

  // The fixture program in the build tree (ctest gives the tests LW_BUILD_DIR).
  static std::string ProgramPath() {
    const char* build = getenv("LW_BUILD_DIR");
    return std::string(build ? build : ".") + "/tools/pipe_server/qorn-pipe-server";
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Kills with sig and reaps (bounded: SIGKILL after 10 s).
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace lw::transport::testing
