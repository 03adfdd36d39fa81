// File operations of the updater: safe replacement of a file, moves, name lookup without regard to case,
// folder listings that never follow symbolic links, and the wildcard matching of file patterns.
// Thread-compatible; the fault hook is for tests and not synchronised.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"

namespace lw::launcher::internal {

// Copies `src` over `dst` so that `dst` is never seen half-written: the bytes go to a temporary file in
// the destination folder, are flushed to disk and the temporary file is renamed over `dst`. A replaced
// file keeps its permission bits; a new one takes those of `src`. A failure (with the OS error and the
// file it concerns) leaves `dst` untouched and no temporary file behind.
plat::Status ReplaceFileCopy(const std::string& src, const std::string& dst);

// Moves `src` to `dst`, replacing `dst`; across file systems by ReplaceFileCopy and then removing `src`.
plat::Status MoveReplace(const std::string& src, const std::string& dst);

// Tests only: called after the temporary copy is complete and before it is renamed over the target;
// returning false makes the replacement fail there, as a crash at that point would. nullptr removes it.
void SetReplaceFaultForTesting(std::function<bool(const std::string& target)> hook);

// `dir`/`name` when that exists; else the entry of `dir` whose name equals `name` without regard to case
// (the first in name order); else `dir`/`name`. `dir` "." gives a bare name.
std::string FindName(const std::string& dir, const std::string& name);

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

// Entries of `dir` (not "." and "..") whose names match `pattern`, in name order, at most `limit` of
// them (the first `limit` matches in directory order). Empty when the folder cannot be read.
std::vector<DirEntry> ListMatches(const std::string& dir, std::string_view pattern, size_t limit);

// Opens a regular file for reading (close-on-exec); nullptr for anything else, so that a pipe or a
// device left under a well-known name cannot make the start-up wait.
std::FILE* OpenRegularFile(const std::string& path);

// `dir`/`name`, or `name` alone when `dir` is ".".
std::string JoinPath(const std::string& dir, const std::string& name);

// Folder part and name of a path split at the last '/'; folder "." when there is none.
std::pair<std::string, std::string> SplitPath(const std::string& path);

}  // namespace lw::launcher::internal
