// File searches over a folder-and-pattern path, as definition folders and site-key searches name them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw::data {

// The folder part of a path pattern: everything up to and including its last '/' or '\'; empty when the
// pattern names files of the current folder.
std::string_view PatternFolder(std::string_view path_pattern);

// Names (not paths) of the regular files in the pattern's folder whose name matches the pattern's last
// part, ASCII case ignored, sorted by byte value, at most `limit` of them. Links, folders and other
// special files are left out; an unreadable or missing folder gives none. '\' in the folder part is read
// as '/'.
std::vector<std::string> FindMatchingFiles(std::string_view path_pattern, size_t limit);

}  // namespace lw::data
