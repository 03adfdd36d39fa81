/*
 * Runs a child program with its standard output on a pipe, and lets a test read that output by
 * lines, wait for the child's end or kill it. Start sets the pid, the pipe's read end and a pidfd;
 * both readers draw on buffer_, which keeps the bytes past the last line returned. WaitExit and
 * Kill reap the child and set pid_ to -1, after which either does nothing until the next Start.
 * WaitExit leaves the pipe open, so output still in it can be read afterwards.
 */
#include "platform/testing/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/clock.h"
#include "platform/testing/poll_until.h"
#include "platform/testing/test_instance.h"

extern char** environ;

namespace plat::test_support {

std::string ProcFixturePath() {
  const char* build = std::getenv("LW_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/tools/proc_fixture/lw-proc-fixture";
}

Status HelperProcess::Start(const std::string& path, const std::vector<std::string>& args) {
  Kill();
  int fds[2];
  // The flag closes both ends at exec, but the copy that dup2 makes on standard output does not
  // inherit it and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoStatus("pipe");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  std::vector<std::string> all;
  all.push_back(path);
  all.push_back(InstanceArgument());
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers aim into the strings of all, which must stay unchanged until execve.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Forked by hand rather than spawned: the helper asks for SIGKILL when the thread that started it
  // ends, so that it cannot outlive a test killed from outside. (Start helpers from a thread that
  // outlives them, as the test's own thread does.) Only async-signal-safe calls after the fork.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return ErrnoStatus("fork " + path);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before prctl took effect, and then no signal would come; a
    // different parent pid shows it.
    if (::getppid() != parent) _exit(126);
    if (::dup2(write_end.Get(), STDOUT_FILENO) < 0) _exit(126);
    ::execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  pid_ = pid;
  out_ = std::move(read_end);
  // A failed pidfd_open leaves -1 here, and WaitExit and Kill then use the plain pid.
  pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  buffer_.clear();
  return Status::Ok();
}

bool HelperProcess::ReadLine(std::string* line, u32 timeout_ms) {
  const u64 deadline = MonotonicNs() + static_cast<u64>(timeout_ms) * 1000000u;
  for (;;) {
    // Buffered lines come before the deadline check, so even a time-out of 0 returns a line
    // already read.
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (out_.Get() < 0) return false;
    const u64 now = MonotonicNs();
    if (now >= deadline) return false;
    pollfd p{out_.Get(), POLLIN, 0};
    // Rounded down plus one, so that poll never gets 0 while time is left: 0.4 ms becomes 1.
    const int r = ::poll(&p, 1, static_cast<int>((deadline - now) / 1000000u) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[512];
    const ssize_t n = ::read(out_.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool HelperProcess::ReadLineStartingWith(const std::string& prefix, std::string* line, u32 timeout_ms) {
  const u64 deadline = MonotonicNs() + static_cast<u64>(timeout_ms) * 1000000u;
  for (;;) {
    const u64 now = MonotonicNs();
    if (now >= deadline) return false;
    // Passes on the time left, not timeout_ms, so a stream of other lines cannot stretch the wait.
    // Lines that do not match are dropped.
    if (!ReadLine(line, static_cast<u32>((deadline - now) / 1000000u) + 1)) return false;
    if (line->compare(0, prefix.size(), prefix) == 0) return true;
  }
}

bool HelperProcess::WaitExit(int* status, u32 timeout_ms) {
  if (pid_ <= 0) return false;
  int st = 0;
  if (pidfd_.Get() >= 0) {
    pollfd p{pidfd_.Get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout_ms));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    // The pidfd turns readable when the child has ended, so this call does not block.
    if (::waitpid(pid_, &st, 0) != pid_) return false;
  } else {
    pid_t r = 0;
    // waitpid gives 0 while the helper runs; an error of -1 also ends the polling and fails the
    // check below.
    PollUntil([&] { return (r = ::waitpid(pid_, &st, WNOHANG)) != 0; }, std::chrono::milliseconds(timeout_ms));
    if (r != pid_) return false;
  }
  if (status != nullptr) *status = st;
  // The system may reuse a reaped pid, so it is forgotten before a later Kill could signal another
  // process.
  pid_ = -1;
  pidfd_.Reset();
  return true;
}

void HelperProcess::Kill() {
  if (pid_ <= 0) return;
  if (pidfd_.Get() >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(pid_, SIGKILL);
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  pidfd_.Reset();
  out_.Reset();
}

}  // namespace plat::test_support
