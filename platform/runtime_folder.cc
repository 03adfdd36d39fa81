#include "platform/runtime_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/folder_writer.h"
#include "platform/own_file.h"

namespace plat {
namespace {

std::mutex g_mutex;
std::string g_folder;  // empty: the default
int g_group = -1;

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The folder that holds `shown` (an absolute path), for messages.
std::string FolderAbove(std::string shown) {
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  const size_t slash = shown.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : shown.substr(0, slash);
}

// The end of a refusal on the way: the user can always go elsewhere.
constexpr char kPrivateFolderInstead[] = ", or set XDG_RUNTIME_DIR to a private folder of this user";

// Whether the folder `child` (entered from `parent`) is one nobody but root and us can change or move.
Status CheckStep(const struct stat& parent, const struct stat& child, const std::string& shown) {
  const uid_t me = ::geteuid();
  if (child.st_uid != me && child.st_uid != 0) {
    return Status::FromErrno(EACCES, shown + " belongs to " + OwnerText(child.st_uid) + "; not used: " +
                                         TakeFolderBackText(shown) + kPrivateFolderInstead);
  }
  // In a folder others may write, only the sticky bit keeps them from renaming what is not theirs: the
  // entry must then be ours or the folder owner's.
  if ((parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ((parent.st_mode & S_ISVTX) == 0 || (child.st_uid != me && child.st_uid != parent.st_uid))) {
    // Whoever may change that folder can fix it; closing it to others' writing suits every case.
    const std::string above = FolderAbove(shown);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(parent.st_mode & 07777));
    return Status::FromErrno(EACCES, shown + " stands in a folder other users may change, " + above + " (owner " +
                                         OwnerText(parent.st_uid) + ", mode " + mode + "), and belongs to " +
                                         OwnerText(child.st_uid) + "; not used: have root or the owner of " + above +
                                         " close it to other users' writing (chmod go-w " + above + ")" +
                                         kPrivateFolderInstead);
  }
  return Status::Ok();
}

// Why the folder `name` in `dir` (shown as `shown`) could not be opened, when it stands there: a folder
// of another user that is closed to us says whose it is and its mode, not only "permission denied".
Status Unopened(int dir, const std::string& name, const std::string& shown, Status failed) {
  struct stat st {};
  if (failed.os_error() != EACCES || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_uid == ::geteuid() || ::faccessat(dir, name.c_str(), R_OK | X_OK, AT_EACCESS) == 0) {
    return failed;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Status::FromErrno(EACCES, shown + " is " + FileKindName(st.st_mode) + " of " + OwnerText(st.st_uid) +
                                       " (mode " + mode + "), closed to this user; not used: have it removed (by "
                                       "its owner or root)" + kPrivateFolderInstead);
}

// Walks from "/" to the folder that holds the last component of `path`, never following a link, and
// checks every folder on the way. The parent's descriptor and status, and the last component.
Status OpenParent(const std::string& path, UniqueFd* parent, struct stat* parent_st, std::string* last) {
  if (path.empty() || path[0] != '/') return Status::FromErrno(EINVAL, "runtime folder " + path + ": not absolute");
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  const size_t slash = bare.rfind('/');
  *last = bare.substr(slash + 1);
  if (last->empty() || *last == "." || *last == "..") return Status::FromErrno(EINVAL, path + ": no folder name");
  // Links the system has on the way (such as /var/run) are resolved first; every folder of the real way
  // is then checked, so a link someone else planted leads only to a folder that fails the check.
  const std::string above = slash == 0 ? "/" : bare.substr(0, slash);
  char real[PATH_MAX];
  if (::realpath(above.c_str(), real) == nullptr) return ErrnoStatus("runtime folder: " + above);
  UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat cur_st {};
  if (!cur.valid() || ::fstat(cur.Get(), &cur_st) != 0) return ErrnoStatus("open /");
  if (cur_st.st_uid != 0 && cur_st.st_uid != ::geteuid()) return Status::FromErrno(EACCES, "/ belongs to another user");
  std::string shown;
  for (const std::string& c : Components(real)) {
    shown += "/" + c;
    UniqueFd next(::openat(cur.Get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Unopened(cur.Get(), c, shown, ErrnoStatus("open " + shown));
    struct stat next_st {};
    if (::fstat(next.Get(), &next_st) != 0) return ErrnoStatus("fstat " + shown);
    if (Status s = CheckStep(cur_st, next_st, shown); !s.ok()) return s;
    cur = std::move(next);
    cur_st = next_st;
  }
  *parent = std::move(cur);
  *parent_st = cur_st;
  return Status::Ok();
}

// The group-aware check of a folder's last step: the parent's rule, then ours-and-private.
Status OpenLast(int parent, const struct stat& parent_st, const std::string& name, const std::string& shown,
                bool make, int group, UniqueFd* out) {
  UniqueFd fd;
  if (Status s = OpenOwnFolder(parent, name, make, &fd, group, shown); !s.ok()) return Unopened(parent, name, shown, s);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ErrnoStatus("fstat " + shown);
  if (Status step = CheckStep(parent_st, st, shown); !step.ok()) return step;
  *out = std::move(fd);
  return Status::Ok();
}

Status OpenChecked(const std::string& path, bool make, int group, UniqueFd* out) {
  UniqueFd parent;
  struct stat parent_st {};
  std::string last;
  if (Status s = OpenParent(path, &parent, &parent_st, &last); !s.ok()) return s;
  return OpenLast(parent.Get(), parent_st, last, path, make, group, out);
}

// A private folder of ours (the XDG folder and the like): usable as the parent of our runtime folder.
bool PrivateFolderOfOurs(const std::string& path) {
  UniqueFd fd;
  return OpenChecked(path, false, -1, &fd).ok();
}

// Whether something not ours stands under `path` (another user's folder, a link, a file): a name that
// was taken, as anyone may take a name in the shared temporary folder.
bool TakenByOthers(const std::string& path, uid_t* owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  *owner = st.st_uid;
  return !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid();
}

// Whether a folder of ours stands at `path` (not a link): the user's processes met there before.
bool FolderOfOursStands(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The user's home folder as the system's user list has it (never the environment, which differs from
// process to process): every process of the user finds the same one.
std::string HomeOfUser(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::string();
  if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::string();
  std::string home = pw.pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home == "/" ? std::string() : home;
}

// Said once a process: the default name was taken, and where this user's processes meet instead, or
// why they have no runtime folder (`no_home`: the home folder cannot hold one) and what to do. A way out
// taken while programs of the user run must not part them: the text says which to start again.
void SayTaken(const std::string& taken, uid_t owner, const std::string& instead, const std::string& no_home) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const std::string me = std::to_string(::geteuid());
    std::string text = "runtime folder " + taken + " belongs to user " + std::to_string(owner) + ", not to user " + me +
                       ": someone else made it first, so it is not used; ";
    if (no_home.empty()) {
      // The choice of the home folder holds when the name is given back; only another setting parts the
      // user's programs.
      text += "this user's processes meet in " + instead + " instead. Remove it (as its owner or root), or set "
              "XDG_RUNTIME_DIR to a private folder of this user and start every program of this user again with "
              "it (those still running meet in " + instead + " until they end)";
    } else {
      text += no_home + ", so this user has no runtime folder and its programs do not join the exchange until one of "
              "these is done. Remove it (as its owner or root)";
      if (!instead.empty()) {
        struct stat st {};
        text += ::lstat(instead.c_str(), &st) == 0
                    ? ", have root put a folder of this user at " + instead + " (rm -r " + instead + " && mkdir -m 0700 " +
                          instead + " && chown " + me + " " + instead + ")"
                    : ", have root make " + instead + " for this user (mkdir -p -m 0700 " + instead + " && chown " + me +
                          " " + instead + ")";
      }
      text += ", or set XDG_RUNTIME_DIR to a private folder of this user for all of its programs; then start again "
              "the programs of this user that stopped with this message";
    }
    std::fprintf(stderr, "%s\n", text.c_str());
  });
}

// Said once a process: XDG_RUNTIME_DIR names a folder that is not used, and why.
void SayPassedOver(const char* xdg, const std::string& why) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::fprintf(stderr,
                 "XDG_RUNTIME_DIR %s is passed over: %s. It must name a folder of this user that no other user may "
                 "enter, reached without a link\n",
                 xdg, why.c_str());
  });
}

// The default folder; `shared`: whether it is the user's name in the shared temporary folder.
std::string DefaultFolder(bool* shared) {
  *shared = false;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // Only a folder of ours that nobody else may enter; anything else is as good as unset, and said.
  if (xdg != nullptr && xdg[0] != '\0') {
    if (xdg[0] != '/') {
      SayPassedOver(xdg, "not an absolute path");
    } else {
      UniqueFd fd;
      const Status s = OpenChecked(xdg, false, -1, &fd);
      if (s.ok()) return std::string(xdg) + "/tavelin";
      SayPassedOver(xdg, s.message());
    }
  }
  const uid_t me = ::geteuid();
  // Root's folder lies where only root may make names, never in the shared temporary folder.
  if (me == 0) return kRootRuntimeFolder;
  // The user's own runtime folder the system makes at login, when there is one.
  const std::string user_run = "/run/user/" + std::to_string(me);
  if (PrivateFolderOfOurs(user_run)) return user_run + "/tavelin";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  const std::string shared_name = base + "/tavelin-" + std::to_string(me);
  const std::string home = HomeOfUser(me);
  const std::string instead = home.empty() ? std::string() : home + "/" + kHomeRuntimeFolderName;
  uid_t owner = 0;
  const bool taken = TakenByOthers(shared_name, &owner);
  // Once the user's processes went to the home folder they stay there, whatever happens to the shared
  // name later: a squatter who removes its folder must not send the next process of the user to the
  // shared name while the others wait in the home folder. Only the user can make or remove that folder,
  // so it records the choice where nobody else can change it.
  if (!instead.empty() && FolderOfOursStands(instead)) {
    if (taken) SayTaken(shared_name, owner, instead, "");
    return instead;
  }
  *shared = true;
  if (!taken) return shared_name;
  // Anyone may take a name in the shared temporary folder first: the user's processes then meet in a
  // folder of the user's home, which nobody else can make. It is made at once, even by a process that
  // only looks, so that the choice holds from this moment on for every process of the user.
  if (instead.empty()) {
    SayTaken(shared_name, owner, instead, "the system's user list names no home folder for this user");
    return shared_name;
  }
  UniqueFd made;
  if (Status st = OpenChecked(instead, true, RuntimeGroup(), &made); !st.ok()) {
    // Settling anywhere else would split the user: a later process, finding the shared name free once
    // its taker gives it up, goes there and never looks where this one went. The shared name stays the
    // choice, refused (it is not ours) while it is taken, and the message says how to end that.
    SayTaken(shared_name, owner, instead, instead + " cannot be made (" + st.message() + ")");
    return shared_name;
  }
  *shared = false;
  SayTaken(shared_name, owner, instead, "");
  return instead;
}

}  // namespace

namespace {

// The folder set, else the default (`shared` as for DefaultFolder; false for a folder set).
std::string ChosenFolder(bool* shared) {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    folder = g_folder;
  }
  *shared = false;
  return folder.empty() ? DefaultFolder(shared) : folder;
}

}  // namespace

std::string RuntimeFolder() {
  bool shared = false;
  return ChosenFolder(&shared);
}

void SetRuntimeFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_folder = folder;
}

int RuntimeGroup() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_group;
}

void SetRuntimeGroup(int gid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_group = gid < 0 ? -1 : gid;
}

std::string PipeFolder() { return RuntimeFolder() + "/pipe"; }

Status OpenCheckedFolder(const std::string& path, bool make, UniqueFd* out) {
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return ErrnoStatus("getcwd");
    return OpenChecked(std::string(cwd) + "/" + path, make, RuntimeGroup(), out);
  }
  return OpenChecked(path, make, RuntimeGroup(), out);
}

namespace {

// A runtime folder refused (not merely missing, unless `missing_too`) is said once on standard error:
// whoever runs the program learns why pipes, spool files and the exchange do not work, and which folder
// to remove.
Status Said(Status s, bool missing_too = false) {
  static std::mutex said_lock;
  static std::string said;
  if (!s.ok() && (missing_too || s.os_error() != ENOENT)) {
    std::lock_guard<std::mutex> hold(said_lock);
    if (said != s.message()) {
      said = s.message();
      std::fprintf(stderr,
                   "runtime folder refused: %s. Pipes, spool files and the exchange need a folder only this user may "
                   "use: remove what stands there (as its owner or root), or set XDG_RUNTIME_DIR to a private folder "
                   "of this user for all of its programs; then start again the programs of this user that stopped "
                   "for it\n",
                   said.c_str());
    }
  }
  return s;
}

}  // namespace

Status SettleRuntimeFolder() {
  bool shared = false;
  const std::string folder = ChosenFolder(&shared);
  // Anyone may take the name in the shared temporary folder while it is missing: it is made now, and
  // the processes that meet there keep it. Elsewhere nobody else can make the name, so a folder still
  // missing is made by whoever needs it first.
  UniqueFd fd;
  const Status s = OpenCheckedFolder(folder, shared, &fd);
  if (s.ok() || (!shared && s.os_error() == ENOENT)) return Status::Ok();
  return Said(s, true);
}

Status OpenRuntimeFolder(bool make, UniqueFd* out) { return Said(OpenCheckedFolder(RuntimeFolder(), make, out)); }

Status OpenRuntimeSubFolder(const char* name, bool make, UniqueFd* out) {
  const std::string folder = RuntimeFolder();
  UniqueFd top;
  if (Status s = OpenCheckedFolder(folder, make, &top); !s.ok()) return Said(s);
  struct stat top_st {};
  if (::fstat(top.Get(), &top_st) != 0) return ErrnoStatus("fstat " + folder);
  return Said(OpenLast(top.Get(), top_st, name, folder + "/" + name, make, RuntimeGroup(), out));
}

Status CheckPrivateFolder(const std::string& path) {
  UniqueFd fd;
  return OpenCheckedFolder(path, false, &fd);
}

Status MakePrivateFolder(const std::string& path) {
  UniqueFd fd;
  return OpenCheckedFolder(path, true, &fd);
}

}  // namespace plat
