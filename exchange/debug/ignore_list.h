// The debug object's ignore list: entries the owner sets (eight numbers, four bytes, a text), each with
// two counters, listed to debug requesters as "IGNO" records.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

struct IgnoreEntry {
  i32 numbers[8] = {};
  u8 bytes[4] = {};
  std::string text;
  u32 counters[2] = {};
};

class IgnoreList {
 public:
  void Add(const IgnoreEntry& entry);
  // Adds `by` to counter `which` (0 or 1) of entry `index`; false when there is no such entry.
  bool Count(size_t index, int which, u32 by);
  size_t Size() const;
  // Embeds one "IGNO" record per entry into the open record of `out` (110 the numbers as
  // "n|n|n|n|n|n|n|n", 111 and 112 the counters, 113 the four bytes, 114 the text). Returns how many.
  size_t EmbedInto(records::QornLibClient* out) const;

 private:
  mutable std::mutex lock_;
  std::vector<IgnoreEntry> entries_;
};

}  // namespace lw::exchange
