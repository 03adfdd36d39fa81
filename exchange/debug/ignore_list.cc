/*
 * Keeps entries in the order they were added and turns them into nested records on request. One
 * mutex guards every access, so a listing never shows a half-made change. No method removes an
 * entry, so an index stays valid once its entry is added.
 */
#include "exchange/debug/ignore_list.h"

#include <cinttypes>
#include <cstdio>

#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

void IgnoreList::Add(const IgnoreEntry& entry) {
  std::lock_guard<std::mutex> hold(lock_);
  entries_.push_back(entry);
}

bool IgnoreList::Count(size_t index, int which, u32 by) {
  std::lock_guard<std::mutex> hold(lock_);
  if (index >= entries_.size() || which < 0 || which > 1) return false;
  entries_[index].counters[which] += by;
  return true;
}

size_t IgnoreList::Size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

size_t IgnoreList::EmbedInto(records::QornLibClient* out) const {
  if (out == nullptr) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  for (const IgnoreEntry& e : entries_) {
    // Eight numbers of at most 11 characters, seven bars and the end zero need 96 of these 104
    // bytes.
    char numbers[8 * 12 + 8];
    std::snprintf(numbers, sizeof numbers,
                  "%" PRId32 "|%" PRId32 "|%" PRId32 "|%" PRId32 "|%" PRId32 "|%" PRId32 "|%" PRId32 "|%" PRId32,
                  e.numbers[0], e.numbers[1], e.numbers[2], e.numbers[3], e.numbers[4], e.numbers[5], e.numbers[6],
                  e.numbers[7]);
    records::QornLibClient igno;
    igno.StartRecord("IGNO");
    igno.AddCString(110, numbers);
    igno.AddLong(111, e.counters[0]);
    igno.AddLong(112, e.counters[1]);
    igno.AddString(113, e.bytes, 4);
    igno.AddCString(114, e.text.c_str());
    // The new record is complete before it is embedded, and each entry gets its own.
    out->EmbedRecord(&igno);
  }
  return entries_.size();
}

}  // namespace lw::exchange
