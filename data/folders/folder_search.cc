/*
 * Splits a path pattern at its last separator, then reads that folder once and keeps the names of
 * matching regular files. The names are sorted only after the reading has ended.
 */
#include "data/folders/folder_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/encoding/wildcard.h"

namespace lw::data {

using foundation::LetterCase;
using foundation::MatchWildcard;

std::string_view PatternFolder(std::string_view path_pattern) {
  const size_t last = path_pattern.find_last_of("/\\");
  // The result is a view into the caller's text. It keeps the separator, so its size is also where
  // the name pattern starts.
  return last == std::string_view::npos ? std::string_view() : path_pattern.substr(0, last + 1);
}

std::vector<std::string> FindMatchingFiles(std::string_view path_pattern, size_t limit) {
  std::vector<std::string> names;
  const std::string_view folder_text = PatternFolder(path_pattern);
  const std::string_view name_pattern = path_pattern.substr(folder_text.size());
  std::string folder = folder_text.empty() ? std::string(".") : std::string(folder_text);
  std::replace(folder.begin(), folder.end(), '\\', '/');

  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return names;
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    // Only a successful fdopendir takes over the descriptor, which closedir then closes.
    close(dir_fd);
    return names;
  }
  // The limit applies in the order readdir gives, before sorting, so a folder with more matches
  // yields some of them, not necessarily the first by name.
  while (names.size() < limit) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !MatchWildcard(name_pattern, name, LetterCase::kIgnoreAscii)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lw::data
