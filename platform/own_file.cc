#include "platform/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/folder_writer.h"

static_assert(AT_FDCWD == -100, "own_file.h passes AT_FDCWD as its value");

namespace plat {
namespace {

std::string Describe(const std::string& name, const std::string& shown_as) {
  return shown_as.empty() ? name : shown_as;
}

// What stands at the name without following it, for the message when an open was refused.
std::string WhatStandsThere(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "nothing usable";
  return FileKindName(st.st_mode);
}

// The end of a refusal over a file or folder of another user at a name of ours: only root (or that user)
// can clear the name, or the user goes `elsewhere`.
std::string NotUsedWayOut(const char* elsewhere) {
  return std::string("; not used: remove it as root (or as its owner), or ") + elsewhere;
}

}  // namespace

const char* FileKindName(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

Status OpenOwnFile(int dirfd, const std::string& name, OwnFileOpen how, UniqueFd* out,
                   const OwnFileOptions& options) {
  const std::string shown = Describe(name, options.shown_as);
  if (name.empty()) return Status::FromErrno(ENOENT, "open: empty file name");
  const bool update = how == OwnFileOpen::kUpdate || how == OwnFileOpen::kUpdateOrCreate;
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  flags |= (update || options.read) ? O_RDWR : O_WRONLY;
  if (how == OwnFileOpen::kAppend || how == OwnFileOpen::kAppendExisting) flags |= O_APPEND;
  const bool may_create = how != OwnFileOpen::kAppendExisting && how != OwnFileOpen::kUpdate;
  const mode_t mode = options.mode & 0777;

  UniqueFd fd;
  bool created = false;
  // An exclusive create first tells whether the file is new (and so gets its mode set); a name that
  // exists is then opened as it stands. A few rounds only: each means the name came and went meanwhile.
  for (int round = 0; round < 8 && !fd.valid(); ++round) {
    if (may_create) {
      fd.Reset(::openat(dirfd, name.c_str(), flags | O_CREAT | O_EXCL, mode));
      if (fd.valid()) {
        created = true;
        break;
      }
      if (errno != EEXIST || how == OwnFileOpen::kCreateNew) return ErrnoStatus("create " + shown);
    }
    fd.Reset(::openat(dirfd, name.c_str(), flags));
    if (fd.valid()) break;
    const int err = errno;
    if (err == ENOENT && may_create) continue;
    if (err == ELOOP || err == EISDIR || err == ENXIO || err == EWOULDBLOCK) {
      return Status::FromErrno(err, shown + " is " + WhatStandsThere(dirfd, name) + ", not a file of ours; not used");
    }
    errno = err;
    return ErrnoStatus("open " + shown);
  }
  if (!fd.valid()) return Status::FromErrno(EAGAIN, "open " + shown + ": the name keeps changing");

  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ErrnoStatus("fstat " + shown);
  if (!S_ISREG(st.st_mode)) {
    return Status::FromErrno(EINVAL, shown + " is " + std::string(FileKindName(st.st_mode)) + ", not a regular file; not used");
  }
  const bool group_shared = options.group >= 0 && st.st_gid == static_cast<gid_t>(options.group) &&
                            (st.st_mode & S_IRWXO) == 0;
  if (st.st_uid != ::geteuid() && !group_shared) {
    return Status::FromErrno(EPERM, shown + " belongs to " + OwnerText(st.st_uid) +
                                        NotUsedWayOut("keep the file in a folder only this user may write"));
  }
  // A second name could be someone else's way into the file (or ours into theirs).
  if (st.st_nlink != 1) return Status::FromErrno(EMLINK, shown + " has other names (hard links); not used");

  if (created) {
    // The umask must not narrow (nor the creator's group decide) the agreed rights.
    if (options.group >= 0 && (mode & 0070) != 0 &&
        ::fchown(fd.Get(), static_cast<uid_t>(-1), static_cast<gid_t>(options.group)) != 0) {
      Status s = ErrnoStatus("fchown " + shown);
      (void)::unlinkat(dirfd, name.c_str(), 0);
      return s;
    }
    (void)::fchmod(fd.Get(), mode);
  } else if (how == OwnFileOpen::kReplace && ::ftruncate(fd.Get(), 0) != 0) {
    return ErrnoStatus("truncate " + shown);
  }
  const int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
  *out = std::move(fd);
  return Status::Ok();
}

Status CheckOwnFolder(int fd, const std::string& what, int group) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoStatus("fstat " + what);
  if (!S_ISDIR(st.st_mode)) return Status::FromErrno(ENOTDIR, what + " is " + std::string(FileKindName(st.st_mode)) + ", not a folder");
  if (st.st_uid != ::geteuid()) {
    return Status::FromErrno(EACCES, what + " belongs to " + OwnerText(st.st_uid) + ", not to " +
                                         OwnerText(::geteuid()) +
                                         NotUsedWayOut("choose another folder, one only this user may write"));
  }
  mode_t forbidden = S_IRWXO;
  if (group < 0 || st.st_gid != static_cast<gid_t>(group)) forbidden |= S_IRWXG;
  if ((st.st_mode & forbidden) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::FromErrno(EACCES, what + " is open to other users (mode " + mode + "); not used");
  }
  return Status::Ok();
}

Status OpenOwnFolder(int dirfd, const std::string& name, bool make, UniqueFd* out, int group,
                     const std::string& shown_as) {
  const std::string shown = Describe(name, shown_as);
  const mode_t mode = group < 0 ? 0700 : 0770;
  bool made = false;
  if (make) {
    if (::mkdirat(dirfd, name.c_str(), mode) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return ErrnoStatus("mkdir " + shown);
    }
  }
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return Status::FromErrno(err, shown + " is " + WhatStandsThere(dirfd, name) + ", not a folder of ours; not used");
    }
    errno = err;
    return ErrnoStatus("open " + shown);
  }
  if (made) {
    // Set through the descriptor: the folder checked below is the one made here.
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0 && st.st_uid == ::geteuid()) {
      if (group >= 0) (void)::fchown(fd.Get(), static_cast<uid_t>(-1), static_cast<gid_t>(group));
      (void)::fchmod(fd.Get(), mode);
    }
  }
  if (Status s = CheckOwnFolder(fd.Get(), shown, group); !s.ok()) return s;
  *out = std::move(fd);
  return Status::Ok();
}

}  // namespace plat
