/*
 * Looks up the effective user's name in the user database and derives a short upper-case computer
 * name from the system's host name. Failures come back as a Status and leave the output string
 * untouched.
 */
#include "platform/host_names.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

namespace plat {

Status EffectiveUserName(std::string* name) {
  auto hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (true) {
    int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles, e.g. 1024 to 2048. From 1 MiB on,
    // the error is returned instead.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Status::FromErrno(rc, "getpwuid_r");
    if (found == nullptr || pw.pw_name == nullptr) {
      return Status::Error("no user name for uid " + std::to_string(geteuid()));
    }
    *name = pw.pw_name;
    return Status::Ok();
  }
}

std::string ShortComputerNameOf(const std::string& host_name) {
  std::string out = host_name.substr(0, host_name.find('.'));
  if (out.size() > 15) out.resize(15);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Status ShortComputerName(std::string* name) {
  struct utsname u;
  if (uname(&u) != 0) return ErrnoStatus("uname");
  *name = ShortComputerNameOf(u.nodename);
  return Status::Ok();
}

}  // namespace plat
