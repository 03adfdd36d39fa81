#include "platform/file_trust.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "platform/folder_writer.h"
#include "platform/own_file.h"

namespace plat {

namespace {

bool OwnerIsUsOrRoot(const struct stat& sb) { return sb.st_uid == 0 || sb.st_uid == ::geteuid(); }

// "another user, user alice (1000)": whose a refused file or folder is.
std::string OtherOwner(const struct stat& sb) { return "another user, " + OwnerText(sb.st_uid); }

// " (mode 1777)": the permission bits, for messages.
std::string ModeText(const struct stat& sb) {
  char text[32];
  std::snprintf(text, sizeof text, " (mode %04o)", static_cast<unsigned>(sb.st_mode & 07777));
  return text;
}

// The changes that end a refusal. Every refusal for an owner, a mode or a link ends in the ones that
// fix it, each with the command to run, so that whoever looks after the machine knows what to do.
enum class Fix {
  kOwnerOnlyWrite,  // a file or folder that others may write
  kGiveToRoot,      // a folder of another user where only root's or ours may stand
  kRemove,          // something at a name that decides trust, which nobody may take over
  kAfresh,          // after kRemove: the maker's file installed again in its folder
  kFileItself,      // a link where code is looked for
  kRealFolder,      // a link on the way to a trust file
  kSoundFolder,     // code found in a folder that fails: it belongs elsewhere
};

// The sentences of the fixes: %s is what the fix is about ("it", "the folder", a path), %p the path
// the command names, %w the write bits to take away ("g-w", "o-w", "go-w"), %r "rm" or "rm -r".
struct FixSentence {
  Fix fix;
  const char* text;
};
constexpr FixSentence kFixes[] = {
    {Fix::kOwnerOnlyWrite, "make %s writable by its owner only (chmod %w %p)"},
    {Fix::kGiveToRoot, "give %s to root (chown root %p)"},
    {Fix::kRemove, "remove %s (%r %p)"},
    {Fix::kAfresh, "install the maker's file afresh in %p"},
    {Fix::kFileItself, "remove %s (rm %p) and put the file itself there"},
    {Fix::kRealFolder, "put the real folder at %p, or build with the real path"},
    {Fix::kSoundFolder, "put %s in a folder of root or of this program's user"},
};

// The sentence of `fix` about `subject`, its command naming `path`, whose status is `st`.
std::string Way(Fix fix, const std::string& subject, const std::string& path, const struct stat& st) {
  const char* text = "";
  for (const FixSentence& f : kFixes) {
    if (f.fix == fix) text = f.text;
  }
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c != '%' || c[1] == '\0') {
      out += *c;
      continue;
    }
    switch (*++c) {
      case 's': out += subject; break;
      case 'p': out += path; break;
      case 'w': out += OthersWriteBits(st.st_mode); break;
      case 'r': out += S_ISDIR(st.st_mode) ? "rm -r" : "rm"; break;
      default: out += *c; break;
    }
  }
  return out;
}

// The names of `path` from its first to its last, without empty names and "." (".." is kept).
std::vector<std::string> PathNames(const std::string& path) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = slash + 1;
  }
  return names;
}

// `name` in `folder`, as a path.
std::string Below(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// As many links as the kernel follows for one path.
constexpr int kMaxCodeLinks = 40;

// Whether the open folder `fd` is in the process file system, where what a name leads to depends on
// the process that asks (its descriptors, its root) rather than on anything stored.
bool InProcFiles(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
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
  // A file that someone else could have written, or exchanged, is never taken over: giving it (or its
  // folder) to root, or closing it, would trust whatever they put there, an older build of the maker's
  // perhaps. Every refusal ends in putting the maker's file in place afresh, as for the trust files.
  const size_t last_slash = real.rfind('/');
  const std::string own = last_slash == 0 ? std::string("/") : real.substr(0, last_slash);
  const std::string afresh = Way(Fix::kAfresh, "", own, sb);
  const std::string remove_it = Way(Fix::kRemove, real, real, sb);
  if (!OwnerIsUsOrRoot(sb))
    return Status::Error(real + " belongs to " + OtherOwner(sb) +
                         "; code is loaded only from files of root or of this program's user, and whoever owns it "
                         "chose what it holds: " + Way(Fix::kRemove, "it", real, sb) + " and " + afresh);
  if (sb.st_mode & (S_IWGRP | S_IWOTH))
    return Status::Error(real + " can be written by other users" + ModeText(sb) + ": anyone could have changed it; " +
                         Way(Fix::kRemove, "it", real, sb) + " and " + afresh);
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
    if (!OwnerIsUsOrRoot(db))
      return Status::Error("folder " + folder + " belongs to " + OtherOwner(db) + ", who could exchange " + real +
                           "; " + Way(Fix::kSoundFolder, "the maker's file", folder, db) + ", or " + remove_it +
                           ", have root " + Way(Fix::kGiveToRoot, "the folder", folder, db) + ", then " + afresh);
    const bool others_write = (db.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && (own_folder || !(db.st_mode & S_ISVTX)))
      return Status::Error("folder " + folder + " can be written by other users" + ModeText(db) +
                           (own_folder ? ", sticky or not" : "") + ", who could exchange " + real + "; " + remove_it +
                           ", " + Way(Fix::kOwnerOnlyWrite, "the folder", folder, db) + ", then " + afresh);
    own_folder = false;
  }
  return Status::Ok();
}

Status OpenTrustSettingFile(const std::string& path, UniqueFd* out) {
  if (path.empty() || path[0] != '/') return Status::Error(path + " is not an absolute path; name the file from /");
  const std::vector<std::string> parts = PathNames(path);
  for (const std::string& part : parts) {
    if (part == "..") return Status::Error(path + " holds \"..\"; name the file by its real path");
  }
  if (parts.empty()) return Status::Error(path + " names no file");
  UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat cur_st {};
  if (!cur.valid() || ::fstat(cur.Get(), &cur_st) != 0) return ErrnoStatus("open /");
  std::string shown;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string where = shown.empty() ? std::string("/") : shown;
    const std::string on_the_way = "folder " + where + " on the way to " + path;
    if (!OwnerIsUsOrRoot(cur_st))
      return Status::Error(on_the_way + " belongs to " + OtherOwner(cur_st) +
                           "; trust files are read only from folders of root: " +
                           Way(Fix::kGiveToRoot, "it", where, cur_st));
    if ((cur_st.st_mode & (S_IWGRP | S_IWOTH)) && !(cur_st.st_mode & S_ISVTX))
      return Status::Error(on_the_way + " can be written by other users" + ModeText(cur_st) +
                           ": anyone could put a file of theirs there; " +
                           Way(Fix::kOwnerOnlyWrite, "it", where, cur_st));
    shown += "/" + parts[i];
    UniqueFd next(::openat(cur.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      struct stat lb {};
      if (::fstatat(cur.Get(), parts[i].c_str(), &lb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lb.st_mode))
        return Status::Error("folder " + shown + " on the way to " + path +
                             " is a symbolic link; trust files are read only through real folders (" +
                             Way(Fix::kRealFolder, "", shown, lb) + ")");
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
  const std::string afresh = Way(Fix::kAfresh, "", folder, cur_st);
  struct stat named {};
  const bool present = ::fstatat(cur.Get(), parts.back().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string remove_named = present ? Way(Fix::kRemove, path, path, named) + ", " : std::string();
  if (!OwnerIsUsOrRoot(cur_st))
    return Status::Error("the trust folder " + folder + " belongs to " + OtherOwner(cur_st) +
                         ": they could have put any file there, so nothing in it is used; " + remove_named +
                         Way(Fix::kGiveToRoot, present ? "the folder" : "it", folder, cur_st) +
                         (present ? ", then " + afresh : std::string()));
  if (cur_st.st_mode & (S_IWGRP | S_IWOTH))
    return Status::Error("the trust folder " + folder + " can be written by other users" + ModeText(cur_st) +
                         ", sticky or not: anyone could have put a file of theirs there, so nothing in it is used; " +
                         remove_named + Way(Fix::kOwnerOnlyWrite, present ? "the folder" : "it", folder, cur_st) +
                         (present ? ", then " + afresh : std::string()));
  UniqueFd fd(::openat(cur.Get(), parts.back().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ELOOP)
      return Status::Error(path + " is a symbolic link; trust files are read only as regular files (" +
                           Way(Fix::kFileItself, "it", path, named) + ")");
    if (errno == ENOENT) return Status::FromErrno(ENOENT, path + " is missing");
    return ErrnoStatus("open " + path);
  }
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return ErrnoStatus("fstat " + path);
  if (!S_ISREG(sb.st_mode))
    return Status::Error(path + " is " + FileKindName(sb.st_mode) + " of " + OwnerText(sb.st_uid) +
                         ", not a regular file; " + Way(Fix::kRemove, "it", path, sb) + " and " + afresh);
  if (!OwnerIsUsOrRoot(sb))
    return Status::Error(path + " belongs to " + OtherOwner(sb) +
                         ": whoever put it there chose what it says, so nothing in it is used; " +
                         Way(Fix::kRemove, "it", path, sb) + " and " + afresh);
  if (sb.st_mode & (S_IWGRP | S_IWOTH))
    return Status::Error(path + " can be written by other users" + ModeText(sb) +
                         ": anyone could have changed what it says, so nothing in it is used; " +
                         Way(Fix::kRemove, "it", path, sb) + " and " + afresh);
  *out = std::move(fd);
  return Status::Ok();
}

Status OpenCodeFile(const std::string& path, UniqueFd* out) {
  if (path.empty() || path[0] != '/') return Status::Error(path + " is not an absolute path");
  std::deque<std::string> names;
  for (std::string& name : PathNames(path)) names.push_back(std::move(name));
  UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat cur_st {};
  if (!cur.valid() || ::fstat(cur.Get(), &cur_st) != 0) return ErrnoStatus("open /");
  std::string at = "/";  // the real folder `cur` is, for messages
  // The first folder passed on the way that somebody else could change (by moving what is in it), with
  // its fix: no link after it is followed, since they could have put the link's folder there.
  std::string unsound;
  auto note_way = [&](const struct stat& st, const std::string& folder) {
    if (!unsound.empty()) return;
    if (!OwnerIsUsOrRoot(st))
      unsound = "folder " + folder + " on its way belongs to " + OtherOwner(st) + " (" +
                Way(Fix::kGiveToRoot, "it", folder, st) + ")";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      unsound = "folder " + folder + " on its way can be written by other users" + ModeText(st) + " (" +
                Way(Fix::kOwnerOnlyWrite, "it", folder, st) + ")";
  };
  note_way(cur_st, at);
  int links = 0;
  std::string last_link;  // the link that led to the folder `cur` is, empty: the path itself
  // The way never passes through the process file system: a name there leads wherever the process that
  // follows it has something open, not to a file anyone put there.
  auto through_proc = [&]() -> Status {
    if (!InProcFiles(cur.Get())) return Status::Ok();
    struct stat lb {};
    const std::string where = (at == "/proc" ? at : at + " in /proc") +
                              ", where a name leads wherever the process that asks has something open";
    if (last_link.empty() || ::lstat(last_link.c_str(), &lb) != 0)
      return Status::Error(path + " leads through " + where + "; name the file by its real path");
    return Status::Error("the link " + last_link + (last_link == path ? "" : " on the way to " + path) +
                         " is not followed: it leads through " + where + " (" +
                         Way(Fix::kFileItself, "it", last_link, lb) + ")");
  };
  while (!names.empty()) {
    if (Status st = through_proc(); !st.ok()) return st;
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
      if (++links > kMaxCodeLinks)
        return Status::FromErrno(ELOOP, path + " leads through too many links (more than " +
                                            std::to_string(kMaxCodeLinks) + "); link it to the file itself");
      if (!OwnerIsUsOrRoot(lb))
        return Status::Error(refused + "it belongs to " + OtherOwner(lb) +
                             "; code is reached only through links of root or of this program's user (" +
                             Way(Fix::kFileItself, "it", here, lb) + ")");
      if (!OwnerIsUsOrRoot(cur_st))
        return Status::Error(refused + "its folder " + at + " belongs to " + OtherOwner(cur_st) +
                             "; code is reached only through links in folders nobody else may write (" +
                             Way(Fix::kGiveToRoot, "the folder", at, cur_st) + ")");
      if (cur_st.st_mode & (S_IWGRP | S_IWOTH))
        return Status::Error(refused + "its folder " + at + " can be written by other users" + ModeText(cur_st) +
                             ", sticky or not; code is reached only through links in folders nobody else may "
                             "write (" + Way(Fix::kOwnerOnlyWrite, "the folder", at, cur_st) + ")");
      if (!unsound.empty())
        return Status::Error(refused + unsound + "; code is reached only through links nobody else can move");
      char target[4096];
      const ssize_t n = ::readlinkat(cur.Get(), name.c_str(), target, sizeof target);
      if (n < 0) return ErrnoStatus("readlink " + here);
      if (n == 0 || static_cast<size_t>(n) >= sizeof target) return Status::Error(refused + "its target cannot be read");
      const std::string to(target, static_cast<size_t>(n));
      last_link = here;
      const std::vector<std::string> more = PathNames(to);
      names.insert(names.begin(), more.begin(), more.end());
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
      if (!S_ISREG(sb.st_mode))
        return Status::Error(path + " is not a regular file (" + here + " is " + FileKindName(sb.st_mode) + ")");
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

namespace {

// Why the open file `sb`, named `shown`, is not one only root or we could have written, with the fix;
// empty when it is.
std::string OwnerOnlyFileProblem(const struct stat& sb, const std::string& shown) {
  if (!S_ISREG(sb.st_mode))
    return shown + " is " + FileKindName(sb.st_mode) + " of " + OwnerText(sb.st_uid) + ", not a regular file; " +
           Way(Fix::kRemove, "it", shown, sb);
  if (!OwnerIsUsOrRoot(sb))
    return shown + " belongs to " + OtherOwner(sb) + ", who chose what it says; " + Way(Fix::kRemove, "it", shown, sb) +
           " and write it afresh as root or as this program's user";
  if (sb.st_mode & (S_IWGRP | S_IWOTH))
    return shown + " can be written by other users" + ModeText(sb) + "; once what it says is checked, " +
           Way(Fix::kOwnerOnlyWrite, "it", shown, sb);
  return std::string();
}

// A regular file of ours or root's that this program's user may not read (its mode lets nobody, or only
// root, read it): the change that lets us, which keeps it writable by its owner only.
std::string UnreadableFileProblem(const struct stat& sb, const std::string& shown) {
  const bool ours = sb.st_uid == ::geteuid();
  return shown + " cannot be read by this program's user, " + OwnerText(::geteuid()) + ModeText(sb) + ", owner " +
         OwnerText(sb.st_uid) + "; " +
         (ours ? "make it readable by its owner (chmod u+r " + shown + ")"
               : "as root, make it readable by others while only root writes it (chmod 0644 " + shown + ")");
}

}  // namespace

Status CheckOwnerOnlyFd(int fd, const std::string& shown) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return ErrnoStatus("fstat " + shown);
  if (std::string problem = OwnerOnlyFileProblem(sb, shown); !problem.empty()) return Status::Error(problem);
  return Status::Ok();
}

Status CheckOwnerOnlyFolder(int dir, const std::string& shown) {
  struct stat sb {};
  if (::fstat(dir, &sb) != 0) return ErrnoStatus("fstat " + shown);
  if (!S_ISDIR(sb.st_mode)) return Status::Error(shown + " is not a folder");
  if (!OwnerIsUsOrRoot(sb))
    return Status::Error("folder " + shown + " belongs to " + OtherOwner(sb) + ", who chose what it holds; " +
                         Way(Fix::kRemove, "it", shown, sb));
  if (sb.st_mode & (S_IWGRP | S_IWOTH))
    return Status::Error("folder " + shown + " can be written by other users" + ModeText(sb) + "; " +
                         Way(Fix::kOwnerOnlyWrite, "it", shown, sb));
  return Status::Ok();
}

Status OpenOwnerOnlyFile(const std::string& path, UniqueFd* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      struct stat lb {};
      (void)::lstat(path.c_str(), &lb);
      return Status::Error(path + " is a symbolic link; it is read only as a regular file (" +
                           Way(Fix::kFileItself, "it", path, lb) + ")");
    }
    const int err = errno;
    struct stat lb {};
    if (err == EACCES && ::lstat(path.c_str(), &lb) == 0) {
      // A file that would be refused anyway says why; one of ours or root's that we may not read says
      // how to let us.
      if (std::string problem = OwnerOnlyFileProblem(lb, path); !problem.empty()) return Status::Error(problem);
      return Status::Error(UnreadableFileProblem(lb, path));
    }
    return Status::FromErrno(err, "open " + path);
  }
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return ErrnoStatus("fstat " + path);
  if (std::string problem = OwnerOnlyFileProblem(sb, path); !problem.empty()) return Status::Error(problem);
  *out = std::move(fd);
  return Status::Ok();
}

}  // namespace plat
