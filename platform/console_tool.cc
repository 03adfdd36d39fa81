#include "platform/console_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace plat {

namespace {

// Remaining milliseconds until `deadline`, at least 0.
int RemainingMs(MonotonicClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonotonicClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Status RunToolCapture(const std::vector<std::string>& argv, std::string* output, u32 timeout_ms) {
  output->clear();
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return Status::Error("tool path must be absolute");

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrnoStatus("pipe2");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 2);
  // Descriptors that others opened without close-on-exec must not reach the tool either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the writing end goes at once: the pipe reads as ended only when the tool's copies are
  // the last ones.
  write_end.Reset();
  if (err != 0) return Status::FromErrno(err, "posix_spawn " + argv[0]);

  auto deadline = MonotonicClock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  char buf[1000];
  for (;;) {
    pollfd p{read_end.Get(), POLLIN, 0};
    int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    ssize_t n = read(read_end.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buf, static_cast<size_t>(n));
  }
  read_end.Reset();

  // The pipe may close before the child ends (or a grandchild may hold it open): wait for the exit up to
  // the same deadline, then kill. Either way the child is reaped, so no zombie is left behind.
  // The child's exit is waited for on its pidfd (readable once it ended); without one, in steps of 1 ms.
  UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (r == 0 && (timed_out || RemainingMs(deadline) == 0)) {
      timed_out = true;
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (r != 0) continue;
    pollfd p{exited.Get(), POLLIN, 0};
    if (exited.Get() >= 0) {
      (void)poll(&p, 1, RemainingMs(deadline));
    } else {
      SleepMs(1);
    }
  }
  if (timed_out) return Status::Error("tool timed out: " + argv[0]);
  return Status::Ok();
}

}  // namespace plat
