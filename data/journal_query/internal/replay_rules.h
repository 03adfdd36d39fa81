// The pieces the replays and queries share: a record's kind and keys, and the text-keyed image table
// with its replay rule, applied the same way by the one-pass and the two-pass query.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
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

// Keys in the order they first appear, with their state.
template <typename Value>
class OrderedKeys {
 public:
  Value& Get(const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return entries_[it->second].second;
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, Value());
    return entries_.back().second;
  }
  std::vector<std::pair<std::string, Value>>& Entries() { return entries_; }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, Value>> entries_;
};

}  // namespace lw::data::internal
