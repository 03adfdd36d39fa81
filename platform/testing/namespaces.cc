/*
 * Prepares Linux namespaces for tests, either in the calling process or through the unshare
 * program. PrivateRunFolderForRoot and UnshareWithMappedRoot alter the caller itself and return 0
 * or an errno value, so they suit a process that may be changed for good, such as a forked child.
 * UnshareCommand builds a prefix to which the caller appends the program to run; NamespaceRefusal
 * tries such a prefix with /bin/true and returns an empty string when that works.
 */
#include "platform/testing/namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plat::test_support {
namespace {

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short count is a failure and not something
  // to continue.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

int PrivateRunFolderForRoot() {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Where mounts are shared, the tmpfs mounted next would otherwise spread to the namespace this
  // process came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return errno;
  return 0;
}

int UnshareWithMappedRoot(int clone_flags) {
  // Read before unshare, since ids not yet mapped in a new user namespace read as the overflow id.
  // For user 1000 the map line is "0 1000 1".
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) return ::unshare(clone_flags) == 0 ? 0 : errno;
  if (::unshare(CLONE_NEWUSER | clone_flags) != 0) return errno;
  // Group mapping needs setgroups denied first, for an unprivileged writer.
  if (!WriteProcFile("/proc/self/setgroups", "deny") ||
      !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    return errno != 0 ? errno : EPERM;
  }
  return 0;
}

std::vector<std::string> UnshareCommand(const std::vector<std::string>& options,
                                        const std::vector<std::string>& owned) {
  std::vector<std::string> args = {"/usr/bin/unshare"};
  args.insert(args.end(), options.begin(), options.end());
  // Root needs no id mapping, so its command ends here and owned has no effect.
  if (::geteuid() == 0) return args;
  args.push_back("--map-root-user");
  if (owned.empty()) return args;
  if (std::find(options.begin(), options.end(), "--mount") == options.end()) args.push_back("--mount");
  args.push_back(LW_OWNED_ROOT_PROGRAM);
  for (const std::string& file : owned) args.insert(args.end(), {"--own", file});
  args.push_back("--");
  return args;
}

std::string NamespaceRefusal(const std::vector<std::string>& options) {
  if (::access("/usr/bin/unshare", X_OK) != 0) return "unshare is not installed";
  std::vector<std::string> args = UnshareCommand(options);
  args.push_back("/bin/true");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    // Drops unshare's own error text; the returned string tells the caller instead.
    if (devnull >= 0) ::dup2(devnull, 2);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed exec exits with 127 and so counts as a refusal too.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the system refuses these namespaces to this user (unshare failed)";
}

}  // namespace plat::test_support
