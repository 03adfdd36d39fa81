#include "platform/testing/owned_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

namespace plat::test_support {
namespace {

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The real path (no symbolic links, no "..") so that the folders above it are the ones a trust walk meets.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

class RootBuilder {
 public:
  RootBuilder(std::set<std::string> shadowed, std::set<std::string> owned, std::string skip)
      : shadowed_(std::move(shadowed)), owned_(std::move(owned)), skip_(std::move(skip)) {}

  // Makes `target` a folder of ours with the mode of `path`, holding what `path` holds.
  std::string Shadow(const std::string& path, const std::string& target) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return Failed("stat " + path);
    if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return Failed("mkdir " + target);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Failed("opendir " + path);
    std::string error;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string from = Join(path, name);
      const std::string to = target + "/" + name;
      if (from == skip_) continue;
      if (shadowed_.count(from) != 0) {
        error = Shadow(from, to);
      } else if (owned_.count(from) != 0) {
        error = Copy(from, to);
      } else {
        error = Mirror(from, to);
      }
      if (!error.empty()) break;
    }
    ::closedir(dir);
    // The mode last: the folder may be one we could not write to otherwise (a read-only original).
    if (error.empty() && ::chmod(target.c_str(), sb.st_mode & 07777) != 0) error = Failed("chmod " + target);
    return error;
  }

 private:
  // The entry itself at the same place: bind-mounted (with whatever is mounted below it), or for a
  // symbolic link a link with the same text. An entry that went away meanwhile is left out.
  static std::string Mirror(const std::string& from, const std::string& to) {
    struct stat sb {};
    if (::lstat(from.c_str(), &sb) != 0) return errno == ENOENT ? "" : Failed("lstat " + from);
    if (S_ISLNK(sb.st_mode)) {
      char text[PATH_MAX];
      const ssize_t n = ::readlink(from.c_str(), text, sizeof text);
      if (n < 0) return errno == ENOENT ? "" : Failed("readlink " + from);
      if (::symlink(std::string(text, static_cast<size_t>(n)).c_str(), to.c_str()) != 0)
        return Failed("symlink " + to);
      return "";
    }
    if (S_ISDIR(sb.st_mode)) {
      if (::mkdir(to.c_str(), 0700) != 0) return Failed("mkdir " + to);
    } else {
      const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return Failed("create " + to);
      ::close(fd);
    }
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return errno == ENOENT ? "" : Failed("bind " + from);
    }
    return "";
  }

  static std::string Copy(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Failed("open " + from);
    struct stat sb {};
    std::string error;
    int out = -1;
    if (::fstat(in, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      error = from + " is not a regular file";
    } else {
      // Nobody else may change it, which is what the trust checks look for.
      out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, sb.st_mode & 0755);
      if (out < 0) error = Failed("create " + to);
    }
    char buf[1 << 16];
    while (error.empty()) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = Failed("read " + from);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n && error.empty();) {
        const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno != EINTR) error = Failed("write " + to);
        if (w > 0) done += w;
      }
    }
    if (out >= 0 && ::close(out) != 0 && error.empty()) error = Failed("close " + to);
    ::close(in);
    return error;
  }

  const std::set<std::string> shadowed_;
  const std::set<std::string> owned_;
  const std::string skip_;
};

}  // namespace

std::string EnterOwnedRoot(const std::vector<std::string>& owned, const std::string& temp_folder) {
  const std::string temp = RealPath(temp_folder);
  if (temp.empty()) return Failed("realpath " + temp_folder);
  std::set<std::string> owned_files;
  std::set<std::string> shadowed = {"/"};
  for (std::string folder = temp; folder != "/"; folder = Parent(folder)) shadowed.insert(folder);
  for (const std::string& file : owned) {
    const std::string real = RealPath(file);
    if (real.empty()) return Failed("realpath " + file);
    owned_files.insert(real);
    for (std::string folder = Parent(real); folder != "/"; folder = Parent(folder)) shadowed.insert(folder);
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Failed("getcwd");

  // Nothing of what follows may reach the world outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("make / private");
  std::string root = temp + "/.lw-root.XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return Failed("mkdtemp in " + temp);
  // The mount point is removed through this descriptor once the old root is gone (it is busy until then).
  const int temp_fd = ::open(temp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (temp_fd < 0) return Failed("open " + temp);
  const std::string root_name = root.substr(temp.size() + 1);
  std::string error;
  if (::mount("lw-root", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    error = Failed("mount a tmpfs on " + root);
  }
  if (error.empty()) error = RootBuilder(shadowed, owned_files, root).Shadow("/", root);
  // The new root replaces the old, which is then let go of: pivot_root(".", ".") stacks the old root
  // on the new one, and the detach takes it away.
  if (error.empty() && ::chdir(root.c_str()) != 0) error = Failed("chdir " + root);
  bool pivoted = false;
  if (error.empty() && ::syscall(SYS_pivot_root, ".", ".") != 0) error = Failed("pivot_root");
  if (error.empty()) pivoted = true;
  if (error.empty() && ::umount2(".", MNT_DETACH) != 0) error = Failed("detach the old root");
  if (error.empty() && ::chdir(cwd) != 0) error = Failed(std::string("chdir ") + cwd);
  if (!pivoted) ::umount2(root.c_str(), MNT_DETACH);
  if (::unlinkat(temp_fd, root_name.c_str(), AT_REMOVEDIR) != 0 && error.empty()) {
    error = Failed("remove " + root);
  }
  ::close(temp_fd);
  return error;
}

std::vector<std::string> ProgramAndModules(const std::string& program) {
  std::vector<std::string> files = {program};
  const std::string folder = Parent(program);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) files.push_back(Join(folder, name));
  }
  ::closedir(dir);
  return files;
}

std::string TempFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] == '/' ? std::string(tmpdir) : std::string("/tmp");
}

}  // namespace plat::test_support
