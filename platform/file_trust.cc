#include "platform/file_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace plat {

namespace {

bool OwnerIsUsOrRoot(const struct stat& sb) { return sb.st_uid == 0 || sb.st_uid == ::geteuid(); }

}  // namespace

std::string RealPathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

Status CheckNobodyElseCanChange(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return ErrnoStatus("fstat");
  std::string real = RealPathOf(fd);
  if (real.empty()) return Status::Error("the file has no path");
  if (!OwnerIsUsOrRoot(sb)) return Status::Error(real + " belongs to another user");
  if (sb.st_mode & (S_IWGRP | S_IWOTH)) return Status::Error(real + " can be written by other users");
  // The folders above, up to the root: whoever may write one of them can exchange what lies below.
  std::string folder = real;
  while (folder.size() > 1) {
    size_t slash = folder.rfind('/');
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    struct stat db {};
    if (::lstat(folder.c_str(), &db) != 0) return ErrnoStatus("lstat " + folder);
    if (!S_ISDIR(db.st_mode)) return Status::Error(folder + " is not a folder");
    if (!OwnerIsUsOrRoot(db)) return Status::Error("folder " + folder + " belongs to another user");
    if ((db.st_mode & (S_IWGRP | S_IWOTH)) && !(db.st_mode & S_ISVTX))
      return Status::Error("folder " + folder + " can be written by other users");
  }
  return Status::Ok();
}

Status CheckOwnerOnlyFd(int fd, const std::string& shown) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return ErrnoStatus("fstat " + shown);
  if (!S_ISREG(sb.st_mode)) return Status::Error(shown + " is not a regular file");
  if (!OwnerIsUsOrRoot(sb)) return Status::Error(shown + " belongs to another user");
  if (sb.st_mode & (S_IWGRP | S_IWOTH)) return Status::Error(shown + " can be written by other users");
  return Status::Ok();
}

Status CheckOwnerOnlyFolder(int dir, const std::string& shown) {
  struct stat sb {};
  if (::fstat(dir, &sb) != 0) return ErrnoStatus("fstat " + shown);
  if (!S_ISDIR(sb.st_mode)) return Status::Error(shown + " is not a folder");
  if (!OwnerIsUsOrRoot(sb)) return Status::Error("folder " + shown + " belongs to another user");
  if (sb.st_mode & (S_IWGRP | S_IWOTH)) return Status::Error("folder " + shown + " can be written by other users");
  return Status::Ok();
}

Status OpenOwnerOnlyFile(const std::string& path, UniqueFd* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ELOOP) return Status::Error(path + " is a symbolic link");
    return ErrnoStatus("open " + path);
  }
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return ErrnoStatus("fstat " + path);
  if (!S_ISREG(sb.st_mode)) return Status::Error(path + " is not a regular file");
  if (!OwnerIsUsOrRoot(sb)) return Status::Error(path + " belongs to another user");
  if (sb.st_mode & (S_IWGRP | S_IWOTH)) return Status::Error(path + " can be written by other users");
  *out = std::move(fd);
  return Status::Ok();
}

}  // namespace plat
