#include "platform/testing/xvfb_server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plat::testing {

pid_t SpawnQuiet(std::vector<std::string> args, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 3);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) posix_spawn_file_actions_adddup2(&fa, null_fd, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (null_fd >= 0) close(null_fd);
  return pid;
}

XvfbServer::XvfbServer(const std::string& screen) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // -noreset: a program that connects while the last one is leaving would otherwise meet the server in
  // the middle of its reset and wait for it for ever.
  pid_ = SpawnQuiet({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                    fds[1]);
  close(fds[1]);
  // The server writes the number and the line end in two writes; closing the pipe between them would
  // make it give up, so read up to the line end.
  std::string number;
  char c = 0;
  while (pid_ > 0 && number.size() < 16) {
    const ssize_t n = read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (c == '\n' && !number.empty()) display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace plat::testing
