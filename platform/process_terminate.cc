/*
 * Kills a process with SIGKILL through a pidfd, which stays bound to the process it was opened for
 * even if the pid number is reused. One entry point signals straight away; the other opens the
 * descriptor first, then checks user ids from procfs and the caller's predicate, and kills last.
 * System call failures come back as a status.
 */
#include "platform/process_terminate.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/unique_fd.h"

namespace plat {

Status TerminateProcess(ProcessId pid) {
  // A larger value would change in the cast to pid_t: 4294967295 would become -1.
  if (pid == 0 || pid > static_cast<ProcessId>(INT32_MAX)) return Status::Error("no such process");
  const std::string what = "pidfd " + std::to_string(pid);
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (fd.Get() < 0) return ErrnoStatus(what);
  if (::syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0) != 0) return ErrnoStatus(what);
  // Ok means the signal was sent; the process may still be exiting.
  return Status::Ok();
}

namespace {

// The real and effective user ids of a process from its procfs status ("Uid:\treal\teffective...").
bool ProcessUserIds(ProcessId pid, uid_t* real, uid_t* effective) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned r = 0;
    unsigned e = 0;
    // "Uid:\t1000\t0" gives real 1000 and effective 0; without such a line the outputs stay
    // untouched.
    if (std::strncmp(line, "Uid:", 4) == 0 && std::sscanf(line + 4, "%u %u", &r, &e) == 2) {
      *real = static_cast<uid_t>(r);
      *effective = static_cast<uid_t>(e);
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

Status TerminateProcessIf(ProcessId pid, const std::function<bool()>& still_meant) {
  if (pid == 0 || pid > static_cast<ProcessId>(INT32_MAX)) return Status::Error("no such process");
  const std::string what = "pidfd " + std::to_string(pid);
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (fd.Get() < 0) return ErrnoStatus(what);
  uid_t real = 0;
  uid_t effective = 0;
  // Both ids must match, so a setuid-root program this user started (real 1000, effective 0) is
  // refused.
  if (!ProcessUserIds(pid, &real, &effective) || real != getuid() || effective != geteuid()) {
    return Status::Error("process " + std::to_string(pid) + " runs as another user");
  }
  // An empty function skips this check, leaving only the user ids to decide.
  if (still_meant && !still_meant()) return Status::Error("process " + std::to_string(pid) + " is not the one meant");
  // The procfs facts were read by pid: they belong to the process held only if it is still there.
  if (::syscall(SYS_pidfd_send_signal, fd.Get(), 0, nullptr, 0) != 0) return ErrnoStatus(what);
  if (::syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0) != 0) return ErrnoStatus(what);
  return Status::Ok();
}

}  // namespace plat
