#include "platform/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

extern char** environ;

namespace plat {

Status Spawn(const std::string& path, const std::vector<std::string>& args, pid_t* pid,
             const SpawnOptions& options) {
  if (path.empty() || path[0] != '/') return Status::Error("spawn: not an absolute path: " + path);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return Status::Error("spawn: file actions");
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Status::Error("spawn: attributes");
  }
  // Descriptors the launcher or the engine opened (sockets, the engine's files) must not leak into the
  // child, whatever their close-on-exec flag says.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t child = 0;
  int rc = posix_spawn(&child, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Status::FromErrno(rc, "spawn " + path);
  if (pid) *pid = child;
  return Status::Ok();
}

Status SpawnOpenFile(int fd, const std::string& shown_path, const std::vector<std::string>& args, pid_t* pid,
                     const SpawnOptions& options) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(shown_path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoStatus("spawn " + shown_path + ": pipe");
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);

  const char* folder = options.working_folder.empty() ? nullptr : options.working_folder.c_str();
  sigset_t all, old;
  sigfillset(&all);
  // No signal handler of ours may run in the child between fork and exec.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (options.new_session) (void)::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
    // Every descriptor beyond stdin/stdout/stderr closes at the exec (the program's own one included,
    // which the kernel has opened by then).
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Except the program's own file: an interpreted program is read by its interpreter through
    // /dev/fd/N, which must still be open then. It is the one descriptor handed on, read-only.
    (void)::fcntl(fd, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (folder == nullptr || ::chdir(folder) == 0) {
      ::execveat(fd, "", argv.data(), environ, AT_EMPTY_PATH);
    }
    err = errno;
    ssize_t w = ::write(report[1], &err, sizeof err);
    (void)w;
    ::_exit(127);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return Status::FromErrno(forkErr, "spawn " + shown_path);
  reportWrite.Reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.Get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return Status::FromErrno(err, "spawn " + shown_path);
  }
  if (pid) *pid = child;
  return Status::Ok();
}

}  // namespace plat
