#include "platform/process_terminate.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/unique_fd.h"

namespace plat {

Status TerminateProcess(ProcessId pid) {
  if (pid == 0 || pid > static_cast<ProcessId>(INT32_MAX)) return Status::Error("no such process");
  const std::string what = "pidfd " + std::to_string(pid);
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (fd.Get() < 0) return ErrnoStatus(what);
  if (::syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0) != 0) return ErrnoStatus(what);
  return Status::Ok();
}

}  // namespace plat
