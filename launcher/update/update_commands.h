// Update command files ("upgradepre.ctl_new", "upgradepost.ctl"): one command a line (delete, move/copy
// with a following "to" line, wait, mkdir, rmdir with the guard suffix). Every path names something
// inside the lane folder (the current folder): relative, no ".." part, no link followed on the way
// (update_files.h, OpenLaneParent); any other path drops its command. "move", "copy" and "delete" work
// on files only, never on a folder, never replace, move away or delete the settings file, and code is
// replaced only by a file whose signature verifies; "rmdir" removes only an empty folder. Failures of
// single commands are passed over.
#pragma once

#include <cstdio>
#include <string>

namespace lw::launcher {

// Longest line that is taken as a command; a longer line is dropped whole.
inline constexpr size_t kMaxCommandLine = 4095;
// Longest source path of "move" and "copy"; a longer one drops the command.
inline constexpr size_t kMaxSourcePath = 259;

// Runs the open command file `file` to its end: 1, or 0 when a "wait" line stopped it (the rest of the
// file is left unread). `rmdirGuardSuffix` is the suffix written directly behind "rmdir".
int RunUpdateControlFile(std::FILE* file, const std::string& rmdirGuardSuffix);

namespace internal {

class UpdateGuard;
// The same within an update run that has its guard and the open lane folder `lane` already.
int RunUpdateControlFile(std::FILE* file, const std::string& rmdirGuardSuffix, const UpdateGuard& guard, int lane);

// Reads one line without its end (LF, and one CR before it). false at the end of the file. A line
// longer than `limit` is read to its end and reported through `overlong` (its text is then cut).
bool ReadTextLine(std::FILE* file, size_t limit, std::string* line, bool* overlong);

}  // namespace internal

}  // namespace lw::launcher
