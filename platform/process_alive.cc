#include "platform/process_alive.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/unique_fd.h"

namespace plat {
namespace {

// Reads /proc/<pid>/stat and returns the part after the command name, which may itself hold
// blanks and parentheses, so we cut at the last ')'. Empty when unreadable.
std::string_view StatFieldsAfterName(ProcessId pid, char* buf, size_t cap) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%" PRIu32 "/stat", pid);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  ssize_t n = ::read(fd.Get(), buf, cap - 1);
  if (n <= 0) return {};
  std::string_view text(buf, static_cast<size_t>(n));
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 > text.size()) return {};
  return text.substr(close_paren + 2);  // skips ") "
}

}  // namespace

bool ProcessIsAlive(ProcessId pid) {
  if (pid == 0 || pid > static_cast<ProcessId>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;  // ESRCH: gone
  char buf[1024];
  std::string_view rest = StatFieldsAfterName(pid, buf, sizeof buf);
  if (rest.empty()) return true;  // exists per kill(); procfs not readable, so assume running
  char state = rest[0];
  return state != 'Z' && state != 'X' && state != 'x';
}

u64 ProcessStartTime(ProcessId pid) {
  char buf[1024];
  std::string_view rest = StatFieldsAfterName(pid, buf, sizeof buf);
  // `rest` starts at field 3 (state); the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return 0;
    rest.remove_prefix(sp + 1);
  }
  u64 value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  (void)ptr;
  return ec == std::errc() ? value : 0;
}

}  // namespace plat
