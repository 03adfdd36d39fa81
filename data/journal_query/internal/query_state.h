// The query object's own state: the two-pass threshold and its image cache. QornLibFileDATIQuery holds it
// behind a pointer, so that it changes without moving the public class's layout.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::data::internal {

struct JournalQueryState {
  i64 streamingThreshold = 0;
  bool cacheValid = false;
  u32 cacheKeyField = 0;
  i64 cacheFileSize = -1;
  std::string cachePath;
};

}  // namespace lw::data::internal
