/*
 * Lets a root test meet an ordinary user's limits, either by shedding capabilities in place or by
 * running a body in a forked child under another uid. For the child, the caller lays out folders,
 * writes a user list, then passes the list and the temporary folder on. Nothing is kept between
 * calls.
 */
#include "platform/testing/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <initializer_list>

namespace plat::test_support {

bool DropFileModeOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    // Each capability set spans two 32-bit words: CAP_FOWNER is 3, so word 0, mask 8.
    const unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

bool MakeUserMachine(const std::string& stem, UserMachine* out) {
  std::string templ = std::filesystem::temp_directory_path().string() + "/" + stem + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return false;
  out->root = templ;
  out->tmp = out->root + "/tmp";
  out->home = out->root + "/home";
  // mkdtemp makes the folder 0700, which other users could not enter; the umask may trim mkdir's
  // mode, so chmod sets 01777 afterwards.
  return ::chmod(out->root.c_str(), 0755) == 0 && ::mkdir(out->tmp.c_str(), 0755) == 0 &&
         ::chmod(out->tmp.c_str(), 01777) == 0;
}

void WriteUserList(const std::string& path, uid_t uid, const std::string& home, bool listed) {
  std::ifstream in("/etc/passwd");
  std::ofstream out(path);
  std::string line;
  // The colons keep uid 100 from matching 1000.
  const std::string mine = ":" + std::to_string(uid) + ":";
  while (std::getline(in, line)) {
    if (line.find(mine) == std::string::npos) out << line << "\n";
  }
  if (listed) out << "lwuser:x:" << uid << ":" << uid << "::" << home << ":/bin/sh\n";
}

pid_t StartAsUser(uid_t uid, const std::string& passwd, const std::string& tmp, const std::string& err_file,
                  const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The caller gets -1 when the fork failed.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    ::_exit(91);
  }
  // Opened while still root, so the user needs no right to create it.
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (err < 0 || ::dup2(err, 2) < 0) ::_exit(92);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // Groups go first: once the uid is dropped, the right to change them is gone.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(90);
  ::_exit(body());
}

}  // namespace plat::test_support
