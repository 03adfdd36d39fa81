// The pieces the replays and queries share: a record's kind and keys, and the text-keyed image table
// with its replay rule, applied the same way by the one-pass and the two-pass query.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data::internal {

// The first byte of field 11 (first occurrence), 0 when absent or empty.
u8 RecordKind(const records::QornLibClient& record);
// The whole text of the field (first occurrence); false when absent or empty.
bool TextKey(records::QornLibClient& record, u32 field, std::string* key);
// The field as a 32-bit number; 0 when absent.
i32 NumberKey(records::QornLibClient& record, u32 field);
// dst's transmit record becomes a copy of src's.
void CopyTx(records::QornLibClient* dst, const records::QornLibClient& src);
// One replayed record of a one-key replay applied to its image: 'D' empties it, 'I' becomes it, any
// other kind is merged into it as a change record.
void ApplyToImage(records::QornLibClient* image, records::QornLibClient* record, u8 kind, u32 mergeFlags);

// One key of a text-keyed replay.
struct TextImage {
  std::unique_ptr<records::QornLibClient> image;  // null: no current image
  u8 flags = 0;                                    // bit 0 changed, bit 1 deleted
};

// The rule of ReplayAllByText for one record of the key; the record is taken when it becomes the image.
void ApplyTextRule(TextImage* entry, std::unique_ptr<records::QornLibClient>* record, u8 kind, u32 mergeFlags);
void ApplyTextOrAltRule(TextImage* entry, std::unique_ptr<records::QornLibClient>* record, u8 kind,
                        u32 mergeFlags);

// Keys in the order they first appear, with their state. The index is a flat table of (hash, place)
// words probed in order, so that a look-up reads one slot and, when the hashes agree, the one entry
// (a replay looks a key up once per record).
template <typename Value>
class OrderedKeys {
 public:
  Value& Get(const std::string& key) {
    const u64 hash = std::hash<std::string>{}(key);
    const u64 tag = hash & kTagMask;
    if (slots_.empty()) slots_.assign(kFirstSlots, 0);
    size_t at = static_cast<size_t>(hash) & (slots_.size() - 1);
    for (;; at = (at + 1) & (slots_.size() - 1)) {
      const u64 slot = slots_[at];
      if (slot == 0) break;
      if ((slot & kTagMask) == tag) {
        auto& entry = entries_[static_cast<size_t>(slot & ~kTagMask) - 1];
        if (entry.first == key) return entry.second;
      }
    }
    entries_.emplace_back(key, Value());
    slots_[at] = tag | static_cast<u64>(entries_.size());
    // At most half full, so that a miss ends soon.
    if (entries_.size() * 2 > slots_.size()) Grow();
    return entries_.back().second;
  }
  std::vector<std::pair<std::string, Value>>& Entries() { return entries_; }

 private:
  // A slot: the hash's high bits, and the entry's place + 1 in the low bits (0: empty slot).
  static constexpr u64 kTagMask = ~u64{0} << 32;
  static constexpr size_t kFirstSlots = 64;

  void Grow() {
    std::vector<u64> bigger(slots_.size() * 2, 0);
    for (const u64 slot : slots_) {
      if (slot == 0) continue;
      const u64 hash = std::hash<std::string>{}(entries_[static_cast<size_t>(slot & ~kTagMask) - 1].first);
      size_t at = static_cast<size_t>(hash) & (bigger.size() - 1);
      while (bigger[at] != 0) at = (at + 1) & (bigger.size() - 1);
      bigger[at] = slot;
    }
    slots_.swap(bigger);
  }

  std::vector<u64> slots_;
  std::vector<std::pair<std::string, Value>> entries_;
};

}  // namespace lw::data::internal
