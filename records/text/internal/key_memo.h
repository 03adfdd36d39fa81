// What the keys of one dictionary level resolved to, remembered for the rest of a read.
//
// The rows of an array repeat the same keys at the same places, and resolving a key through the
// dictionary costs a lowered copy and several hash look-ups. The memo keeps each key's answer under its
// exact bytes, and for each member place the key met there last, so that the next row finds its answer
// by one comparison (a row of another shape, by one hash look-up). Only answers that depend on nothing
// but the level and the key belong here. Bounded: past kMaxKeys keys and kMaxPlaces places nothing more
// is remembered, and the caller resolves those keys each time. Answers stay where they are while the memo
// lives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace lw::records::internal {

template <class Answer>
class KeyMemo {
 public:
  static constexpr size_t kMaxKeys = 4096;
  static constexpr size_t kMaxPlaces = 256;

  // The answer remembered for the key met at the member place, or null.
  const Answer* Find(size_t place, std::string_view key) {
    if (place < places_.size() && places_[place] != 0) {
      const Entry& e = *entries_[places_[place] - 1];
      if (e.key == key) return &e.answer;
    }
    if (entries_.empty()) return nullptr;
    const size_t hash = std::hash<std::string_view>{}(key);
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const u32 slot = slots_[at];
      if (slot == 0) return nullptr;
      const Entry& e = *entries_[slot - 1];
      if (e.hash == hash && e.key == key) {
        Remember(place, slot);
        return &e.answer;
      }
    }
  }

  // Remembers the answer for a key Find did not know; the stored answer, or null when the memo is full.
  const Answer* Add(size_t place, std::string_view key, const Answer& answer) {
    if (entries_.size() >= kMaxKeys) return nullptr;
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
    const size_t hash = std::hash<std::string_view>{}(key);
    entries_.push_back(std::make_unique<Entry>(Entry{std::string(key), hash, answer}));
    const u32 slot = static_cast<u32>(entries_.size());
    Place(hash, slot);
    Remember(place, slot);
    return &entries_.back()->answer;
  }

 private:
  struct Entry {
    std::string key;
    size_t hash;
    Answer answer;
  };

  void Remember(size_t place, u32 slot) {
    if (place >= kMaxPlaces) return;
    if (place >= places_.size()) places_.resize(place + 1, 0);
    places_[place] = slot;
  }
  void Place(size_t hash, u32 slot) {
    size_t at = hash & mask_;
    while (slots_[at] != 0) at = (at + 1) & mask_;
    slots_[at] = slot;
  }
  void Grow() {
    const size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (size_t i = 0; i < entries_.size(); ++i) Place(entries_[i]->hash, static_cast<u32>(i + 1));
  }

  std::vector<std::unique_ptr<Entry>> entries_;  // each answer stays where it is
  std::vector<u32> slots_;   // open addressing over entries_: 0 empty, else the entry's index + 1
  size_t mask_ = 0;
  std::vector<u32> places_;  // for each member place, the entry of the key met there last (index + 1)
};

}  // namespace lw::records::internal
