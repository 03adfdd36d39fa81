/*
 * Opens folders by descriptor, checks who could alter them, and reads or replaces files through
 * the descriptors kept. HeldFolder::Open walks the path with WalkToFolder and then applies the
 * stricter CheckHeldFolder to the folder it ends at, while Sub applies that check at each step
 * down. StartFile hands a temporary file and a copy of the folder's descriptor to a NewFile, which
 * either renames it in Commit or unlinks it in Discard. Checks run on what is already open, so a
 * name exchanged afterwards does not change what was checked.
 */
#include "platform/folder_writer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/own_file.h"

namespace plat {

namespace {

// O_NOFOLLOW guards only the last part of a path, which is why the code below opens one name per
// call. On a link these flags together may fail with ENOTDIR instead of ELOOP, so both have to be
// handled.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool UsOrRoot(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why `name` cannot be a single name in a folder, or null.
const char* LeafProblem(const std::string& name) {
  // These rules keep a leaf inside its folder. The NUL test matters because c_str() ends at the
  // first NUL: a name of "a", NUL, "b" would act on "a".
  if (name.empty() || name == "." || name == "..") return "is not a file name";
  if (name.find('/') != std::string::npos) return "is not a single name";
  if (name.find('\0') != std::string::npos) return "holds a NUL";
  return nullptr;
}

// What an open of `name` in `dir` found when it failed with `err`.
Status OpenError(int dir, const char* name, int err, const std::string& shown, bool folder) {
  // ENOTDIR alone does not tell a link from a plain file, so the name is looked at again without
  // following it. `err` comes in as a value because fstatat may overwrite errno.
  struct stat sb {};
  if (err == ELOOP || ((err == ENOTDIR || err == ENXIO) && ::fstatat(dir, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(sb.st_mode))) {
    return Status::FromErrno(ELOOP, shown + " is a link");
  }
  if (folder && err == ENOTDIR) return Status::FromErrno(err, shown + " is not a folder");
  return Status::FromErrno(err, "cannot open " + shown + ": " + std::strerror(err));
}

// Adds no separator: a held path ends in "/", or is empty when OpenCurrent was given no name, and
// then the bare leaf is shown.
std::string Joined(const std::string& folder, const std::string& name) { return folder + name; }

// What the user does about a folder someone else holds (`shown`, on the way or the folder itself): only
// root can take it from them, or the user goes elsewhere.
std::string FolderWayOut(const std::string& shown) {
  return "; choose a folder that only root or this user owns, all the way from /, or " + TakeFolderBackText(shown);
}

}  // namespace

std::string OwnerText(uid_t uid) {
  // The lookup only improves the message; when it fails or finds no entry, the number alone is
  // shown.
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string text = "user ";
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->pw_name) {
    text += std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
  } else {
    text += std::to_string(uid);
  }
  return text;
}

std::string TakeFolderBackText(const std::string& shown) {
  return "have root remove " + shown + " or give it to root or to this user (chown)";
}

const char* OthersWriteBits(mode_t mode) {
  const bool group = (mode & S_IWGRP) != 0, others = (mode & S_IWOTH) != 0;
  if (group && !others) return "g-w";
  if (others && !group) return "o-w";
  // Reached with both bits set, as in 01777, and also with neither; the callers here ask only
  // after finding at least one set.
  return "go-w";
}

std::string OwnerOnlyWriteText(const std::string& shown, mode_t mode) {
  return "make it writable by its owner only (chmod " + std::string(OthersWriteBits(mode)) + " " + shown + ")";
}

Status CheckHeldFolder(int dir, const std::string& shown) {
  // Uses fstat on the held descriptor, not a path, so the answer is about the very folder later
  // used. The owner is tested before the mode because an owner can change the mode at will.
  struct stat sb {};
  if (::fstat(dir, &sb) != 0) return ErrnoStatus("fstat " + shown);
  if (!S_ISDIR(sb.st_mode)) return Status::Error(shown + " is not a folder");
  if (!UsOrRoot(sb.st_uid)) {
    return Status::FromErrno(EPERM, "folder " + shown + " belongs to " + OwnerText(sb.st_uid) +
                                        ", not to root or to this user" + FolderWayOut(shown));
  }
  // Stricter than CheckWayFolder: the sticky bit does not help here, since others could still add
  // names to the folder.
  if (sb.st_mode & (S_IWGRP | S_IWOTH)) {
    return Status::FromErrno(EPERM, "folder " + shown + " (owner " + OwnerText(sb.st_uid) +
                                        ") can be written by other users" +
                                        ((sb.st_mode & S_ISVTX) != 0 ? " (sticky or not)" : "") + "; " +
                                        OwnerOnlyWriteText(shown, sb.st_mode));
  }
  return Status::Ok();
}

Status CheckHeldFile(int fd, const std::string& shown) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return ErrnoStatus("fstat " + shown);
  if (!S_ISREG(sb.st_mode)) return Status::FromErrno(EINVAL, shown + " is " + FileKindName(sb.st_mode) + ", not a file");
  if (!UsOrRoot(sb.st_uid)) {
    return Status::FromErrno(EPERM, shown + " belongs to " + OwnerText(sb.st_uid) +
                                        ", not to root or to this user; remove it (as root or as the owner of its "
                                        "folder), or put a file of root or of this user in its place");
  }
  if (sb.st_mode & (S_IWGRP | S_IWOTH)) {
    return Status::FromErrno(EPERM, shown + " (owner " + OwnerText(sb.st_uid) + ") can be written by other users; " +
                                        OwnerOnlyWriteText(shown, sb.st_mode));
  }
  return Status::Ok();
}

namespace {

// Whether a name looked up in the open folder `dir` leads where its owner meant: the folder belongs to
// root or to us, and when anyone else may add names to it, it is sticky (as the shared temporary folder
// is), so that nobody else can rename or remove a name that is not theirs.
Status CheckWayFolder(const struct stat& dir, const std::string& shown, const std::string& target) {
  if (!UsOrRoot(dir.st_uid)) {
    return Status::FromErrno(EPERM, "folder " + shown + " on the way to " + target + " belongs to " +
                                        OwnerText(dir.st_uid) + ", who could change where the way leads" +
                                        FolderWayOut(shown));
  }
  // Examples: 0755 passes, 0775 is refused, and 01777 passes here and leaves the entry's owner to
  // CheckWayEntry.
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0) {
    return Status::FromErrno(EPERM, "folder " + shown + " on the way to " + target + " (owner " +
                                        OwnerText(dir.st_uid) + ") can be written by other users; " +
                                        OwnerOnlyWriteText(shown, dir.st_mode) + ", or make it sticky (chmod +t " +
                                        shown + ")");
  }
  return Status::Ok();
}

// In a folder others may write (sticky), a name of someone else is theirs to exchange.
Status CheckWayEntry(const struct stat& dir, const struct stat& entry, const std::string& shown,
                     const std::string& target) {
  // Someone else's entry in a folder that others cannot write passes here, because only root or
  // this user can have put that name there. If it is a folder, its owner is still checked when the
  // walk looks into it or ends at it.
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !UsOrRoot(entry.st_uid)) {
    return Status::FromErrno(EPERM, shown + " on the way to " + target + " belongs to " + OwnerText(entry.st_uid) +
                                        " and stands in a folder other users may write" + FolderWayOut(shown));
  }
  return Status::Ok();
}

// The parts of a "/"-separated path, in order.
std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty parts are dropped, so "a//b/" gives "a" and "b", and "/" gives nothing. "." and ".." are
  // kept for the caller to handle.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Opens the folder `clean` (no trailing "/") by walking to it one name at a time from "/" (or from the
// current folder for a relative path), each folder looked into checked first, so that nobody but root or
// us can have chosen where the way leads. A link on the way is followed only when it stands in such a
// folder; the last name is never a link. With `make`, a missing folder is made with kMadeFolderMode.
Status WalkToFolder(const std::string& clean, bool make, const std::string& shown_target, UniqueFd* out) {
  // Needs a non-empty `clean`, which HeldFolder::Open ensures. The final folder itself gets no
  // CheckHeldFolder here; that is the caller's step.
  const bool absolute = clean[0] == '/';
  UniqueFd cur(::open(absolute ? "/" : ".", kFolderFlags));
  if (!cur.valid()) return ErrnoStatus(absolute ? "open /" : "open the current folder");
  std::vector<std::string> todo = PathParts(clean);
  // Works as a stack: the next name is at the back, so the parts of a link's target can be pushed
  // on top of what remains.
  std::reverse(todo.begin(), todo.end());  // taken from the back
  std::string shown = absolute ? "/" : "./";
  int links = 0;
  if (todo.empty()) {
    *out = std::move(cur);
    return Status::Ok();
  }
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part == ".") continue;
    const bool last = todo.empty();
    struct stat dir {};
    // The folder is checked before any name in it is looked up or made, so nothing is created in a
    // folder that is refused.
    if (::fstat(cur.Get(), &dir) != 0) return ErrnoStatus("fstat " + shown);
    if (Status st = CheckWayFolder(dir, shown, shown_target); !st.ok()) return st;
    const std::string here = shown + part;
    UniqueFd next(::openat(cur.Get(), part.c_str(), kFolderFlags));
    if (!next.valid() && errno == ENOENT && make) {
      // EEXIST is no failure: another process may have made the name in between. It is then opened
      // and checked like any other. The umask can only take rights away from kMadeFolderMode.
      if (::mkdirat(cur.Get(), part.c_str(), kMadeFolderMode) != 0 && errno != EEXIST) {
        return Status::FromErrno(errno, "cannot make folder " + here + ": " + std::strerror(errno));
      }
      next.Reset(::openat(cur.Get(), part.c_str(), kFolderFlags));
    }
    if (!next.valid()) {
      // Kept now because the fstatat below may overwrite errno, and OpenError needs the reason the
      // open failed.
      const int err = errno;
      struct stat lb {};
      const bool is_link = (err == ELOOP || err == ENOTDIR) &&
                           ::fstatat(cur.Get(), part.c_str(), &lb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lb.st_mode);
      if (!is_link || last) return OpenError(cur.Get(), part.c_str(), err, last ? shown_target : here + "/", true);
      if (Status st = CheckWayEntry(dir, lb, here, shown_target); !st.ok()) return st;
      // The 41st link is refused, which also ends a ring of links.
      if (++links > 40) return Status::FromErrno(ELOOP, "too many links on the way to " + shown_target);
      // The spare room shows whether the target grew since fstatat: for a size of 5 the buffer
      // holds 7, and a read that fills all 7 may have been cut short, so it is refused. Refusing n
      // <= 0 also makes `to[0]` below valid.
      std::vector<char> buf(static_cast<size_t>(lb.st_size) + 2);
      const ssize_t n = ::readlinkat(cur.Get(), part.c_str(), buf.data(), buf.size());
      if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return Status::FromErrno(EAGAIN, here + " changed while read");
      const std::string to(buf.data(), static_cast<size_t>(n));
      std::vector<std::string> more = PathParts(to);
      // Pushed last part first so that the first comes off next. With "pos" still to do and a link
      // to "/r/ours", the stack becomes pos, ours, r, and "r" is taken first. These parts then
      // pass the same checks as the original ones.
      for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
      // A relative target goes on from `cur`, the folder the link stands in; an absolute one
      // starts again at "/".
      if (to[0] == '/') {
        cur.Reset(::open("/", kFolderFlags));
        if (!cur.valid()) return ErrnoStatus("open /");
      }
      shown = here + "/";  // names below are shown by the way they were asked for
      continue;
    }
    // Looks at the folder actually opened, not at its name again, so an exchange between the two
    // calls cannot slip past the check.
    struct stat got {};
    if (::fstat(next.Get(), &got) != 0) return ErrnoStatus("fstat " + here);
    if (Status st = CheckWayEntry(dir, got, here, shown_target); !st.ok()) return st;
    cur = std::move(next);
    shown = here + "/";
  }
  *out = std::move(cur);
  return Status::Ok();
}

}  // namespace

Status HeldFolder::Open(const std::string& path, bool make, HeldFolder* out) {
  std::string clean = path;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // Slashes alone shrink to "/", which is kept, so only an empty path is refused here. `out` is
  // changed only after both checks pass; a failed Open leaves it as it was.
  if (clean.empty()) return Status::FromErrno(EINVAL, "no folder named");
  const std::string shown = clean == "/" ? clean : clean + "/";
  UniqueFd fd;
  if (Status st = WalkToFolder(clean, make, shown, &fd); !st.ok()) return st;
  if (Status st = CheckHeldFolder(fd.Get(), shown); !st.ok()) return st;
  out->fd_ = std::move(fd);
  out->path_ = shown;
  return Status::Ok();
}

Status HeldFolder::OpenCurrent(const std::string& shown, HeldFolder* out) {
  // There is no walk here: only the current folder itself is checked, not the folders above it.
  UniqueFd fd(::open(".", kFolderFlags));
  std::string named = shown.empty() || shown.back() == '/' ? shown : shown + "/";
  if (!fd.valid()) return OpenError(AT_FDCWD, ".", errno, named, true);
  if (Status st = CheckHeldFolder(fd.Get(), named); !st.ok()) return st;
  out->fd_ = std::move(fd);
  out->path_ = named;
  return Status::Ok();
}

Status HeldFolder::Sub(const std::string& relative, bool make, HeldFolder* out) const {
  UniqueFd current;
  // A borrowed number, not an owner: it stands for `fd_` first and then for `current`, so it has
  // to be set again whenever `current` is replaced.
  int at = fd_.Get();
  std::string shown = path_;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    start = end + 1;
    // Empty parts are skipped, so a leading "/" does not leave this folder: "/a" means the same as
    // "a".
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even where it would stay inside, as in "x/..". Folders made for
    // earlier parts are not removed again.
    if (part == "..") return Status::FromErrno(EINVAL, Joined(shown, part) + " leaves " + path_);
    shown += part + "/";
    UniqueFd next(::openat(at, part.c_str(), kFolderFlags));
    if (!next.valid() && errno == ENOENT && make) {
      if (::mkdirat(at, part.c_str(), kMadeFolderMode) != 0 && errno != EEXIST) {
        return Status::FromErrno(errno, "cannot make folder " + shown + ": " + std::strerror(errno));
      }
      next.Reset(::openat(at, part.c_str(), kFolderFlags));
    }
    if (!next.valid()) return OpenError(at, part.c_str(), errno, shown, true);
    // The full check applies at each level, so a sticky folder open to others is refused here even
    // midway, unlike on the way in Open.
    if (Status st = CheckHeldFolder(next.Get(), shown); !st.ok()) return st;
    current = std::move(next);
    at = current.Get();
  }
  // No part was entered, as with "" or ".". The same folder is opened again so that `out` owns a
  // descriptor of its own.
  if (!current.valid()) {
    current.Reset(::openat(fd_.Get(), ".", kFolderFlags));
    if (!current.valid()) return OpenError(fd_.Get(), ".", errno, shown, true);
  }
  out->fd_ = std::move(current);
  out->path_ = shown;
  return Status::Ok();
}

Status HeldFolder::StartFile(const std::string& leaf, mode_t mode, NewFile* out) const {
  const std::string shown = Joined(path_, leaf);
  if (const char* problem = LeafProblem(leaf)) return Status::FromErrno(EINVAL, shown + " " + problem);
  // Drops whatever `out` was still writing. A bad leaf returns before this and leaves `out` alone.
  out->Discard();
  UniqueFd file;
  std::string temp;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    // For leaf "key" and process 42 the names tried are ".key.part42-0", ".key.part42-1" and so
    // on. Cutting the leaf to 200 bytes leaves room for the additions within the usual 255-byte
    // limit on a name.
    temp = "." + leaf.substr(0, 200) + ".part" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // O_EXCL fails on any existing name, even a link, so the file is new. It starts as 0600, so no
    // other ordinary user can open it before its mode is set.
    file.Reset(::openat(fd_.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() && errno != EEXIST) break;
  }
  if (!file.valid()) return Status::FromErrno(errno, "cannot write " + shown + ": " + std::strerror(errno));
  // The mode is exact (the umask neither widens nor narrows it) before any byte is in the file.
  if (::fchmod(file.Get(), mode & 07777 & ~mode_t{S_ISUID | S_ISGID}) != 0) {
    // Saved before the clean-up calls, which may change errno. The temporary is removed by hand
    // because `out` does not know of it yet.
    const int err = errno;
    file.Reset();
    (void)::unlinkat(fd_.Get(), temp.c_str(), 0);
    return Status::FromErrno(err, "cannot set the mode of " + shown + ": " + std::strerror(err));
  }
  // With its own descriptor the NewFile can still commit or clean up after this HeldFolder is
  // gone.
  UniqueFd dir(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) {
    const int err = errno;
    file.Reset();
    (void)::unlinkat(fd_.Get(), temp.c_str(), 0);
    return Status::FromErrno(err, "cannot write " + shown + ": " + std::strerror(err));
  }
  out->fd_ = std::move(file);
  out->dir_ = std::move(dir);
  out->temp_ = temp;
  out->leaf_ = leaf;
  out->shown_ = shown;
  return Status::Ok();
}

Status HeldFolder::WriteFile(const std::string& leaf, std::string_view bytes, mode_t mode) const {
  // An early return below leaves the old content in place: the destructor of `file` removes the
  // temporary.
  NewFile file;
  if (Status st = StartFile(leaf, mode, &file); !st.ok()) return st;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    // write may take only part of the bytes, so the loop goes on from `done`. An interrupted call
    // is repeated, and a result of 0 becomes EIO so that the loop cannot spin. Empty `bytes` skip
    // the loop and commit an empty file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::FromErrno(n < 0 ? errno : EIO, "cannot write " + Joined(path_, leaf));
    done += static_cast<size_t>(n);
  }
  return file.Commit();
}

Status HeldFolder::OpenForReading(const std::string& leaf, UniqueFd* out) const {
  const std::string shown = Joined(path_, leaf);
  if (const char* problem = LeafProblem(leaf)) return Status::FromErrno(EINVAL, shown + " " + problem);
  // O_NONBLOCK lets the open of a FIFO return at once, so that CheckHeldFile can refuse it;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::openat(fd_.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return OpenError(fd_.Get(), leaf.c_str(), errno, shown, false);
  if (Status st = CheckHeldFile(fd.Get(), shown); !st.ok()) return st;
  // The flag was needed only for the open, so the caller gets an ordinary blocking descriptor.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  *out = std::move(fd);
  return Status::Ok();
}

Status HeldFolder::ReadFile(const std::string& leaf, size_t limit, std::string* out) const {
  UniqueFd fd;
  if (Status st = OpenForReading(leaf, &fd); !st.ok()) return st;
  out->clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno(errno, "cannot read " + Joined(path_, leaf));
    if (n == 0) break;
    // Counts the bytes read rather than trusting the file's size, so a file that grows meanwhile
    // is held to the limit too. With a limit of 10, a file of 10 bytes passes and one of 11 gives
    // EFBIG with `out` emptied. After a read error `out` may hold a part, so use it only on Ok.
    if (out->size() + static_cast<size_t>(n) > limit) {
      out->clear();
      return Status::FromErrno(EFBIG, Joined(path_, leaf) + " is larger than " + std::to_string(limit) + " bytes");
    }
    out->append(buffer, static_cast<size_t>(n));
  }
  return Status::Ok();
}

void HeldFolder::Remove(const std::string& leaf) const {
  // With flags 0 unlinkat does not remove folders, and on a link it removes the link itself. A bad
  // leaf and any failure are ignored silently.
  if (LeafProblem(leaf) == nullptr) (void)::unlinkat(fd_.Get(), leaf.c_str(), 0);
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    // Has to come before the moves, while `dir_` and `temp_` still name this object's own
    // temporary.
    Discard();
    fd_ = std::move(other.fd_);
    dir_ = std::move(other.dir_);
    temp_ = std::move(other.temp_);
    leaf_ = std::move(other.leaf_);
    shown_ = std::move(other.shown_);
    // A moved-from string may keep its text; clearing it ensures that the other object's Discard
    // does not unlink the file now owned here.
    other.temp_.clear();
  }
  return *this;
}

Status NewFile::Commit() {
  if (!fd_.valid()) return Status::FromErrno(EBADF, "no file is being written");
  // Closed before the rename because some file systems report a failed write only at close; the
  // old content then stays in place.
  if (!fd_.Close()) {
    const int err = errno;
    Discard();
    return Status::FromErrno(err, "cannot write " + shown_ + ": " + std::strerror(err));
  }
  // Both names are in the same folder, so the rename replaces the old entry in one step. A link
  // standing there is replaced, not followed.
  if (::renameat(dir_.Get(), temp_.c_str(), dir_.Get(), leaf_.c_str()) != 0) {
    const int err = errno;
    Discard();
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) return Status::FromErrno(err, "a folder stands at " + shown_);
    return Status::FromErrno(err, "cannot put " + shown_ + " in place: " + std::strerror(err));
  }
  // The temporary name is no longer ours after the rename; forgetting it keeps the destructor from
  // unlinking whatever may take that name later.
  temp_.clear();
  dir_.Reset();
  return Status::Ok();
}

void NewFile::Discard() {
  // Can be called repeatedly: once `temp_` is empty there is nothing left to unlink. `shown_` is
  // kept because Commit still uses it in its message after calling this.
  fd_.Reset();
  if (dir_.valid() && !temp_.empty()) (void)::unlinkat(dir_.Get(), temp_.c_str(), 0);
  temp_.clear();
  dir_.Reset();
}

}  // namespace plat
