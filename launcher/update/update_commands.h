// Update command files ("upgradepre.ctl_new", "upgradepost.ctl"): one command a line (delete, move/copy
// with a following "to" line, wait, mkdir, rmdir with the guard suffix), paths relative to the current
// folder. Failures of single commands are passed over. "move", "copy" and "delete" never replace, move
// away or delete the settings file or the trust root, and code is replaced only by a file whose
// signature verifies.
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
// The same within an update run that has its guard already.
int RunUpdateControlFile(std::FILE* file, const std::string& rmdirGuardSuffix, const UpdateGuard& guard);

// Reads one line without its end (LF, and one CR before it). false at the end of the file. A line
// longer than `limit` is read to its end and reported through `overlong` (its text is then cut).
bool ReadTextLine(std::FILE* file, size_t limit, std::string* line, bool* overlong);

}  // namespace internal

}  // namespace lw::launcher
