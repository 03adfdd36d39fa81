// The running program's own absolute path and folder, read once from the kernel before anything changes
// the current folder. Thread-safe after the first call.
#pragma once

#include <string>

namespace plat {

// Absolute path of the running executable (from /proc/self/exe); empty when the kernel does not tell.
// The first call fixes the value for the life of the process.
const std::string& ExePath();

// Folder of ExePath(), without a trailing '/'; empty when ExePath() is empty.
std::string ExeFolder();

// The current folder; empty when it cannot be read (for instance when it was removed).
std::string CurrentFolder();

// Absolute form of `path` against `base` (or the current folder when `base` is empty), with "." and
// ".." folded lexically; symbolic links are not resolved. An empty path gives an empty result.
std::string AbsolutePath(const std::string& path, const std::string& base = "");

}  // namespace plat
