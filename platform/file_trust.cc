#include "platform/file_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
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
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string where = shown.empty() ? std::string("/") : shown;
    if (!OwnerIsUsOrRoot(cur_st))
      return Status::Error("folder " + where + " on the way to " + path + " belongs to another user" + OwnerText(cur_st) +
                           "; trust files are read only from folders of root (chown root " + where + ")");
    if ((cur_st.st_mode & (S_IWGRP | S_IWOTH)) && !(cur_st.st_mode & S_ISVTX))
      return Status::Error("folder " + where + " on the way to " + path + " can be written by other users" +
                           ModeText(cur_st) + ": anyone could put a file of theirs there; make it writable by its "
                           "owner only (chmod go-w " + where + ")");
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
  const std::string folder = shown.empty() ? std::string("/") : shown;
  // A file that someone else could have put in its folder, or written, is never taken over: giving it
  // to root, or closing the folder, would trust whatever they chose to write. Whoever looks after the
  // machine removes it and installs the maker's file afresh. A file of root (or ours) in a folder that
  // is ours alone, and writable by its owner only, can only hold what root (or we) wrote.
  const std::string afresh = "install the maker's file afresh in " + folder;
  struct stat named {};
  const bool present = ::fstatat(cur.Get(), parts.back().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (!OwnerIsUsOrRoot(cur_st))
    return Status::Error("the trust folder " + folder + " belongs to another user" + OwnerText(cur_st) +
                         ": they could have put any file there, so nothing in it is used; " +
                         (present ? "remove " + path + " (rm " + path + "), give the folder to root (chown root " +
                                        folder + "), then " + afresh
                                  : "give it to root (chown root " + folder + ")"));
  if (cur_st.st_mode & (S_IWGRP | S_IWOTH))
    return Status::Error("the trust folder " + folder + " can be written by other users" + ModeText(cur_st) +
                         ", sticky or not: anyone could have put a file of theirs there, so nothing in it is used; " +
                         (present ? "remove " + path + " (rm " + path +
                                        "), make the folder writable by its owner only (chmod go-w " + folder +
                                        "), then " + afresh
                                  : "make it writable by its owner only (chmod go-w " + folder + ")"));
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
    return Status::Error(path + " belongs to another user" + OwnerText(sb) +
                         ": whoever put it there chose what it says, so nothing in it is used; remove it (rm " + path +
                         ") and " + afresh);
  if (sb.st_mode & (S_IWGRP | S_IWOTH))
    return Status::Error(path + " can be written by other users" + ModeText(sb) +
                         ": anyone could have changed what it says, so nothing in it is used; remove it (rm " + path +
                         ") and " + afresh);
  *out = std::move(fd);
  return Status::Ok();
}

namespace {

// The names of `text` split at '/', without empty names and ".".
void PushNames(const std::string& text, std::deque<std::string>* names, bool front) {
  std::vector<std::string> got;
  for (size_t at = 0; at <= text.size();) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    std::string name = text.substr(at, slash - at);
    if (!name.empty() && name != ".") got.push_back(std::move(name));
    at = slash + 1;
  }
  if (front) {
    names->insert(names->begin(), got.begin(), got.end());
  } else {
    names->insert(names->end(), got.begin(), got.end());
  }
}

std::string Below(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// As many links as the kernel follows for one path.
constexpr int kMaxCodeLinks = 40;

}  // namespace

Status OpenCodeFile(const std::string& path, UniqueFd* out) {
  if (path.empty() || path[0] != '/') return Status::Error(path + " is not an absolute path");
  std::deque<std::string> names;
  PushNames(path, &names, false);
  UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat cur_st {};
  if (!cur.valid() || ::fstat(cur.Get(), &cur_st) != 0) return ErrnoStatus("open /");
  std::string at = "/";  // the real folder `cur` is, for messages
  // The first folder passed on the way that somebody else could change (by moving what is in it): no
  // link after it is followed, since they could have put the link's folder there.
  std::string unsound;
  auto note_way = [&](const struct stat& st, const std::string& folder) {
    if (!unsound.empty()) return;
    if (!OwnerIsUsOrRoot(st))
      unsound = "folder " + folder + " on its way belongs to another user" + OwnerText(st);
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      unsound = "folder " + folder + " on its way can be written by other users" + ModeText(st);
  };
  note_way(cur_st, at);
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name == "..") {
      UniqueFd up(::openat(cur.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid() || ::fstat(up.Get(), &cur_st) != 0) return ErrnoStatus("open the folder above " + at);
      at = at.substr(0, at.rfind('/'));
      if (at.empty()) at = "/";
      cur = std::move(up);
      note_way(cur_st, at);
      continue;
    }
    const std::string here = Below(at, name);
    struct stat lb {};
    if (::fstatat(cur.Get(), name.c_str(), &lb, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Status::FromErrno(ENOENT, path + " is missing (no " + here + ")");
      return ErrnoStatus("lstat " + here);
    }
    if (S_ISLNK(lb.st_mode)) {
      // Whoever may make or exchange the link chooses which file is loaded, however sound that file
      // and its own folders are.
      const std::string refused = "the link " + here + (here == path ? "" : " on the way to " + path) + " is not followed: ";
      if (++links > kMaxCodeLinks) return Status::FromErrno(ELOOP, path + " leads through too many links");
      if (!OwnerIsUsOrRoot(lb))
        return Status::Error(refused + "it belongs to another user" + OwnerText(lb) +
                             "; code is reached only through links of root or of this program's user (remove it and "
                             "put the file itself there)");
      if (!OwnerIsUsOrRoot(cur_st))
        return Status::Error(refused + "its folder " + at + " belongs to another user" + OwnerText(cur_st) +
                             "; code is reached only through links in folders nobody else may write");
      if (cur_st.st_mode & (S_IWGRP | S_IWOTH))
        return Status::Error(refused + "its folder " + at + " can be written by other users" + ModeText(cur_st) +
                             ", sticky or not; code is reached only through links in folders nobody else may write");
      if (!unsound.empty())
        return Status::Error(refused + unsound + "; code is reached only through links nobody else can move");
      char target[4096];
      const ssize_t n = ::readlinkat(cur.Get(), name.c_str(), target, sizeof target);
      if (n < 0) return ErrnoStatus("readlink " + here);
      if (n == 0 || static_cast<size_t>(n) >= sizeof target) return Status::Error(refused + "its target cannot be read");
      const std::string to(target, static_cast<size_t>(n));
      PushNames(to, &names, true);
      if (to[0] == '/') {
        UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!top.valid() || ::fstat(top.Get(), &cur_st) != 0) return ErrnoStatus("open /");
        cur = std::move(top);
        at = "/";
        note_way(cur_st, at);
      }
      continue;
    }
    if (names.empty()) {
      // The file itself; a link put here since the look above is not followed.
      UniqueFd fd(::openat(cur.Get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
      if (!fd.valid()) return ErrnoStatus("open " + here);
      struct stat sb {};
      if (::fstat(fd.Get(), &sb) != 0) return ErrnoStatus("fstat " + here);
      if (!S_ISREG(sb.st_mode)) return Status::Error(path + " is not a regular file");
      // Reads from here on may wait as usual: a regular file never makes them.
      const int flags = ::fcntl(fd.Get(), F_GETFL);
      if (flags >= 0) (void)::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
      *out = std::move(fd);
      return Status::Ok();
    }
    if (!S_ISDIR(lb.st_mode)) return Status::FromErrno(ENOTDIR, path + ": " + here + " is not a folder");
    UniqueFd next(::openat(cur.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() || ::fstat(next.Get(), &cur_st) != 0) return ErrnoStatus("open folder " + here);
    cur = std::move(next);
    at = here;
    note_way(cur_st, at);
  }
  return Status::Error(path + " names no file");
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
