/*
 * Joins the id's words after "tmp" in one helper, so a table's exact name and its version pattern
 * agree on the first seven words.
 */
#include "data/refcache/reference_cache_file.h"

#include <cinttypes>
#include <cstdio>

namespace lw::data {

namespace {

// The words as 32-bit numbers, whatever the width of long.
std::string Words(const i32 id[8], i32 count) {
  std::string out = "tmp";
  char word[16];
  for (i32 i = 0; i < count; ++i) {
    // The longest piece, "_-2147483648", takes 12 characters and a terminator, so 16 bytes hold
    // any word.
    std::snprintf(word, sizeof word, "_%" PRId32, i == 5 ? 0 : id[i]);
    out += word;
  }
  return out;
}

}  // namespace

std::string ReferenceCacheFileName(const i32 id[8]) { return Words(id, 8) + ".datf"; }

std::string ReferenceCacheVersionPattern(const i32 id[8]) { return Words(id, 7) + "_*.datf"; }

std::string ReferenceCachePath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace lw::data
