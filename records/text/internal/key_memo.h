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

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace lw::records::internal {

// A key's first bytes as one word. Keys of up to 8 bytes are equal exactly when their lengths and words
// are: 4 to 8 bytes are read as two overlapping halves, 1 to 3 as their first, middle and last byte. Most
// keys are that short, so most comparisons need no call and no visit to the stored key.
inline u64 KeyWord(std::string_view key) {
  const char* p = key.data();
  const size_t n = key.size();
  if (n >= 8) {
    u64 w;
    std::memcpy(&w, p, 8);
    return w;
  }
  if (n >= 4) {
    u32 low;
    u32 high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return low | (static_cast<u64>(high) << 32);
  }
  if (n == 0) return 0;
  return static_cast<u64>(static_cast<u8>(p[0])) | (static_cast<u64>(static_cast<u8>(p[n >> 1])) << 8) |
         (static_cast<u64>(static_cast<u8>(p[n - 1])) << 16);
}

template <class Answer>
class KeyMemo {
 public:
  static constexpr size_t kMaxKeys = 4096;
  static constexpr size_t kMaxPlaces = 256;

  // The answer remembered for the key met at the member place, or null.
  const Answer* Find(size_t place, std::string_view key) {
    const u64 word = KeyWord(key);
    if (place < places_.size()) {
      const Seen& seen = places_[place];
      if (seen.entry != 0 && seen.length == key.size() && seen.word == word) {
        const Entry& e = *entries_[seen.entry - 1];
        if (key.size() <= 8 || SameTail(e.key, key)) return &e.answer;
      }
    }
    if (entries_.empty()) return nullptr;
    const size_t hash = Hash(key, word);
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Seen& slot = slots_[at];
      if (slot.entry == 0) return nullptr;
      if (slot.length != key.size() || slot.word != word) continue;
      const Entry& e = *entries_[slot.entry - 1];
      if (key.size() <= 8 || SameTail(e.key, key)) {
        Remember(place, slot.entry, key.size(), word);
        return &e.answer;
      }
    }
  }

  // Remembers the answer for a key Find did not know; the stored answer, or null when the memo is full.
  const Answer* Add(size_t place, std::string_view key, const Answer& answer) {
    if (entries_.size() >= kMaxKeys) return nullptr;
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
    const u64 word = KeyWord(key);
    const size_t hash = Hash(key, word);
    entries_.push_back(std::make_unique<Entry>(Entry{std::string(key), word, hash, answer}));
    const u32 slot = static_cast<u32>(entries_.size());
    Place(hash, Seen{slot, key.size(), word});
    Remember(place, slot, key.size(), word);
    return &entries_.back()->answer;
  }

 private:
  struct Entry {
    std::string key;
    u64 word;
    size_t hash;
    Answer answer;
  };
  // A key's entry (index + 1, 0 none) with its length and word, compared without visiting the entry:
  // what a place met last, and what a table slot holds.
  struct Seen {
    u32 entry = 0;
    size_t length = 0;
    u64 word = 0;
  };

  // Short keys hash their word (mixed so that every bit of it reaches the low bits the table uses: keys
  // often differ in one late character only); longer ones all their bytes.
  static size_t Hash(std::string_view key, u64 word) {
    if (key.size() > 8) return std::hash<std::string_view>{}(key);
    u64 h = word ^ (static_cast<u64>(key.size()) << 56);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }
  // The bytes behind the first 8 (the word covers those), lengths already equal.
  static bool SameTail(const std::string& stored, std::string_view key) {
    return std::memcmp(stored.data() + 8, key.data() + 8, key.size() - 8) == 0;
  }
  void Remember(size_t place, u32 slot, size_t length, u64 word) {
    if (place >= kMaxPlaces) return;
    if (place >= places_.size()) places_.resize(place + 1);
    places_[place] = Seen{slot, length, word};
  }
  void Place(size_t hash, const Seen& seen) {
    size_t at = hash & mask_;
    while (slots_[at].entry != 0) at = (at + 1) & mask_;
    slots_[at] = seen;
  }
  void Grow() {
    const size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    slots_.assign(size, Seen{});
    mask_ = size - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = *entries_[i];
      Place(e.hash, Seen{static_cast<u32>(i + 1), e.key.size(), e.word});
    }
  }

  std::vector<std::unique_ptr<Entry>> entries_;  // each answer stays where it is
  std::vector<Seen> slots_;  // open addressing over entries_ (entry 0: empty)
  size_t mask_ = 0;
  std::vector<Seen> places_;  // for each member place, the key met there last
};

}  // namespace lw::records::internal
