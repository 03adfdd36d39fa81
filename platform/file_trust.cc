#include "platform/file_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace plat {

namespace {

bool OwnerIsUsOrRoot(const struct stat& sb) { return sb.st_uid == 0 || sb.st_uid == ::geteuid(); }

// " (user 1000)": the owner of a file or folder, for messages.
std::string OwnerText(const struct stat& sb) { return " (user " + std::to_string(sb.st_uid) + ")"; }

// " (mode 1777)": the permission bits, for messages.
std::string ModeText(const struct stat& sb) {
  char text[32];
  std::snprintf(text, sizeof text, " (mode %04o)", static_cast<unsigned>(sb.st_mode & 07777));
  return text;
}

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
  if (!OwnerIsUsOrRoot(sb)) return Status::Error(real + " belongs to another user" + OwnerText(sb));
  if (sb.st_mode & (S_IWGRP | S_IWOTH))
    return Status::Error(real + " can be written by other users" + ModeText(sb) + "; make it writable by its owner only");
  // The folders above, up to the root: whoever may write one of them can exchange what lies below, and
  // whoever may write the file's own folder can put their own file under a name that was missing.
  std::string folder = real;
  bool own_folder = true;
  while (folder.size() > 1) {
    size_t slash = folder.rfind('/');
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    struct stat db {};
    if (::lstat(folder.c_str(), &db) != 0) return ErrnoStatus("lstat " + folder);
    if (!S_ISDIR(db.st_mode)) return Status::Error(folder + " is not a folder");
    if (!OwnerIsUsOrRoot(db)) return Status::Error("folder " + folder + " belongs to another user" + OwnerText(db));
    const bool others_write = (db.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && (own_folder || !(db.st_mode & S_ISVTX)))
      return Status::Error("folder " + folder + " can be written by other users" + ModeText(db) +
                           (own_folder ? ", sticky or not" : "") + "; make it writable by its owner only");
    own_folder = false;
  }
  return Status::Ok();
}

Status OpenTrustSettingFile(const std::string& path, UniqueFd* out) {
  if (path.empty() || path[0] != '/') return Status::Error(path + " is not an absolute path; name the file from /");
  std::vector<std::string> parts;
  for (size_t at = 1; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part == "..") return Status::Error(path + " holds \"..\"; name the file by its real path");
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  if (parts.empty()) return Status::Error(path + " names no file");
  UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat cur_st {};
  if (!cur.valid() || ::fstat(cur.Get(), &cur_st) != 0) return ErrnoStatus("open /");
  std::string shown;
  // Each folder is judged once the next step is known: the file's own folder strictly, those above it
  // as the way to it.
  auto judge = [&](const struct stat& st, const std::string& name, bool own_folder) -> Status {
    const std::string where = name.empty() ? std::string("/") : name;
    if (!OwnerIsUsOrRoot(st))
      return Status::Error("folder " + where + " on the way to " + path + " belongs to another user" + OwnerText(st) +
                           "; trust files are read only from folders of root (chown root " + where + ")");
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && (own_folder || !(st.st_mode & S_ISVTX)))
      return Status::Error(std::string(own_folder ? "the trust folder " : "folder ") + where +
                           (own_folder ? "" : " on the way to " + path) + " can be written by other users" +
                           ModeText(st) + (own_folder ? ", sticky or not" : "") +
                           ": anyone could put a file of theirs there; make it writable by its owner only (chmod go-w " +
                           where + ")");
    return Status::Ok();
  };
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (Status st = judge(cur_st, shown, false); !st.ok()) return st;
    shown += "/" + parts[i];
    UniqueFd next(::openat(cur.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      struct stat lb {};
      if (::fstatat(cur.Get(), parts[i].c_str(), &lb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lb.st_mode))
        return Status::Error("folder " + shown + " on the way to " + path +
                             " is a symbolic link; trust files are read only through real folders (put the real "
                             "folder there, or build with the real path)");
      if (err == ENOENT) return Status::FromErrno(ENOENT, path + " is missing (no folder " + shown + ")");
      return Status::FromErrno(err, "open folder " + shown + " on the way to " + path);
    }
    if (::fstat(next.Get(), &cur_st) != 0) return ErrnoStatus("fstat " + shown);
    cur = std::move(next);
  }
  if (Status st = judge(cur_st, shown, true); !st.ok()) return st;
  UniqueFd fd(::openat(cur.Get(), parts.back().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ELOOP)
      return Status::Error(path + " is a symbolic link; trust files are read only as regular files (put the file itself there)");
    if (errno == ENOENT) return Status::FromErrno(ENOENT, path + " is missing");
    return ErrnoStatus("open " + path);
  }
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return ErrnoStatus("fstat " + path);
  if (!S_ISREG(sb.st_mode)) return Status::Error(path + " is not a regular file; put a regular file there");
  if (!OwnerIsUsOrRoot(sb))
    return Status::Error(path + " belongs to another user" + OwnerText(sb) + "; give it to root (chown root " + path + ")");
  if (sb.st_mode & (S_IWGRP | S_IWOTH))
    return Status::Error(path + " can be written by other users" + ModeText(sb) +
                         "; make it writable by its owner only (chmod go-w " + path + ")");
  *out = std::move(fd);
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
