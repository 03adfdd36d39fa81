// File operations of the updater: safe replacement of a file, moves, name lookup without regard to case,
// folder listings, and the wildcard matching of file patterns.
//
// Folders are opened with O_NOFOLLOW|O_DIRECTORY and the work is done relative to their descriptors, so
// no symbolic link is followed anywhere on a path that is walked, copied into, moved or deleted; a
// folder exchanged for a link after it was opened changes nothing either.
//
// Every replacement goes through one guard (UpdateGuard): the settings file is never replaced (what
// decides trust is the machine's and lives outside every lane, machine_trust.h), and a file the launcher loads or runs (the engine, the launcher, a module the control
// files name, any file that carries a signature now) is replaced only by a file whose signature
// verifies.
//
// Thread-compatible; the fault hooks are for tests and not synchronised.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"
#include "platform/unique_fd.h"

namespace lw::launcher::internal {

// What replacements may touch, fixed when an update run starts (the settings as read at start-up and
// the control files of the current folder).
class UpdateGuard {
 public:
  UpdateGuard();

  // Why `name` in the open folder `dir` must never be replaced, moved away or deleted (the settings
  // file); empty when it may be.
  std::string Protected(int dir, const std::string& name) const;
  // Whether `name` in `dir` is code the launcher loads or runs, so that only a verified file may
  // replace it.
  bool IsCode(int dir, const std::string& name) const;

 private:
  struct Place {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
    std::string realFolder;  // as the kernel resolved it when the run started
    std::string name;
  };
  static Place PlaceOf(const std::string& path);
  static bool InFolder(const Place& p, int dir);

  Place settings_, launcher_;
  std::vector<Place> ownModules_;  // the modules beside the launcher (platform/own_module.h)
  std::vector<std::string> moduleNames_;  // bare names of the engine and of "virtual:dll" modules
};

// Whether the open file `fd` carries a signature that verifies for the maker (what the launcher checks
// before it loads an engine). Tests may replace the check (launcher/testing/hooks/launcher_test_access.h).
bool SourceIsTrusted(int fd, const std::string& shownPath);

// Error code of a replacement refused because the new file is not trusted (kept apart from OS errors).
inline constexpr int kNotTrustedError = -1000;

// Copies the open regular file `src` over `name` in the open folder `dir` so that the target is never
// seen half-written: the bytes go to a temporary file in that folder (".<name>.lwupd.XXXXXX"), are
// flushed to disk and the temporary file is renamed over the target. The copy has the source's
// permission bits without set-user-id, set-group-id and sticky (and, for code, without group and other
// write). A protected target is refused; for a code target the copy must verify before it replaces
// anything (else error code kNotTrustedError), unless `skipCodeCheck` (the kept "_old" copy of what is
// installed now). A failure leaves the target untouched and no temporary file behind. `shownDst` names
// the target in errors and for the fault hooks.
plat::Status ReplaceFromFd(int src, int dir, const std::string& name, const std::string& shownDst,
                           const UpdateGuard& guard, bool skipCodeCheck = false);

// Forms for the command files, whose paths are names inside the lane folder `lane` (OpenLaneParent).
// Only files are copied or moved: a source or target that is a folder (or a link, a pipe, a device) is
// refused.
plat::Status ReplaceFileCopy(int lane, const std::string& src, const std::string& dst, const UpdateGuard& guard);
// Moves `src` to `dst`, replacing `dst`; a protected source or target is refused. A code target is replaced only by a verified copy (the source
// is removed afterwards); otherwise a rename, across file systems a copy and a removal.
plat::Status MoveReplace(int lane, const std::string& src, const std::string& dst, const UpdateGuard& guard);
// Removes the file `path` inside the lane; a folder, a protected file or a path outside is refused.
plat::Status DeleteLaneFile(int lane, const std::string& path, const UpdateGuard& guard);

// Opens the folder that holds `path` inside the open lane folder `lane` and gives its last name:
// `path` must be relative (no leading '/', no drive prefix such as "c:"), and once "." and empty
// parts are dropped it must hold no ".." part and name something below the lane. Every folder on the
// way is opened without following a link. Invalid (and an error in `why`) otherwise.
plat::UniqueFd OpenLaneParent(int lane, const std::string& path, std::string* name, std::string* why);

// Whether an update input (a command file, a "_new" file, the auto-update folder and what it holds)
// may be used: the open file `fd` is a regular file that only root or our user could have written,
// in the open folder `dir` that nobody else can write either (a sticky folder open to others does
// not count as safe: another user's file in it is still theirs). The error says why not.
plat::Status CheckUpdateInput(int dir, int fd, const std::string& shown);
// Renames a refused update input `name` in `dir` to "<name>.refused" (never over an existing name)
// and says so on standard error.
void SetInputAside(int dir, const std::string& name, const std::string& shown, const std::string& why);

// Removes what a killed replacement left in the open folder `dir`: regular files of ours whose names
// follow the temporary pattern above. Links and other users' files are left alone.
void SweepStaleTemporaries(int dir);

// Opens the folder `name` in the open folder `dir` (AT_FDCWD for the current folder) without following
// a link; invalid when it is not a real folder.
plat::UniqueFd OpenFolderAt(int dir, const std::string& name);
// Opens a relative folder path component by component from the current folder with OpenFolderAt.
plat::UniqueFd OpenFolderPath(const std::string& relPath);

// The name in `dir` that stands for `name`: `name` when such an entry exists; else the entry whose
// name equals it without regard to case (the first in name order); else `name`.
std::string FindNameAt(int dir, const std::string& name);

// Whether two names are equal without regard to (ASCII) case.
bool SameNoCase(std::string_view a, std::string_view b);

// Windows-style wildcard match without regard to (ASCII) case: '*' any run, '?' one character; the
// pattern "*." matches the names that hold no dot.
bool WildcardMatch(std::string_view pattern, std::string_view name);

struct DirEntry {
  std::string name;
  bool isDir = false;   // a real folder (a symbolic link is never one here)
  bool isFile = false;  // a regular file (not through a symbolic link)
};

// Entries of the open folder `dir` (not "." and "..") whose names match `pattern`, in name order, at
// most `limit` of them (the first `limit` matches in directory order).
std::vector<DirEntry> ListMatchesAt(int dir, std::string_view pattern, size_t limit);

// Opens a regular file for reading (close-on-exec); nullptr for anything else, so that a pipe or a
// device left under a well-known name cannot make the start-up wait. `dir` AT_FDCWD for the current
// folder; the last name is not followed when `noFollow`.
std::FILE* OpenRegularFileAt(int dir, const std::string& name, bool noFollow = true);
std::FILE* OpenRegularFile(const std::string& path);

// `dir`/`name`, or `name` alone when `dir` is ".".
std::string JoinPath(const std::string& dir, const std::string& name);

// Folder part and name of a path split at the last '/'; folder "." when there is none.
std::pair<std::string, std::string> SplitPath(const std::string& path);

}  // namespace lw::launcher::internal

// What the launcher and its test host use of the updater.
namespace lw::launcher {

// `dir`/`name` resolved as FindNameAt resolves a name in an open folder; "." gives a bare name.
std::string FindName(const std::string& dir, const std::string& name);

}  // namespace lw::launcher
