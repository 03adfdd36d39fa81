// The update step: the pre-update command file, the "_new" files, the sub-folder walk and the
// post-update command file, all in the current folder. Never fails the start-up.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "platform/types.h"

namespace lw::launcher {

// Runs the update step in the current folder; every failure is passed over.
void RunUpdateStep();

// In each folder the first "_new" file and at most this many more are installed.
inline constexpr size_t kMaxNewFilesAfterFirst = 300000;
// At most this many entries of a folder are looked at when its sub-folders are walked.
inline constexpr size_t kMaxSubfolderEntries = 40001;
// Longest path of a "_new" file (and of its kept "_old" copy) that is handled.
inline constexpr size_t kMaxUpdatePath = 260;

// Replaces the target of a "_new" file (the path without its last four characters), keeping a dated
// "_old" copy of short names and of ".e??" / ".d??" files. The "_new" file is removed only when the
// target was written.
void InstallNewFile(const std::string& path);

// Installs the "_new" files of `folder` and walks its sub-folders. `seen` holds the (device, inode)
// of folders already walked, so a folder reached twice is walked once; links to folders are never
// followed.
void WalkUpdateFolder(const std::string& folder, std::set<std::pair<u64, u64>>* seen);

}  // namespace lw::launcher
