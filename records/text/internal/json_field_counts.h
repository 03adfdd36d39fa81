// The per-call table of field numbers of the JSON rendering: how often each number occurs, for the first
// 1400 distinct numbers (in order of first appearance, as the dialect defines it). Numbers met once the
// table is full are not entered and count as occurring once. Open addressing keeps each look-up O(1).
#pragma once

#include <vector>

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class JsonFieldCounts {
 public:
  static constexpr i32 kMaxEntries = 1400;

  // One more occurrence. True when the number now occurs more than once.
  bool Add(i32 number) {
    Slot* s = Find(number, true);
    return s && ++s->count > 1;
  }
  // The count becomes at least 2 (entered with 2 when the table has room).
  void ForceRepeat(i32 number) {
    Slot* s = Find(number, true);
    if (s && s->count < 2) s->count = 2;
  }
  i32 Count(i32 number) const {
    const Slot* s = const_cast<JsonFieldCounts*>(this)->Find(number, false);
    return s ? s->count : 0;
  }

 private:
  struct Slot {
    i32 number;
    i32 count;  // 0: empty slot
  };

  Slot* Find(i32 number, bool insert) {
    if (slots_.empty()) {
      if (!insert) return nullptr;
      slots_.assign(16, Slot{0, 0});
    }
    for (;;) {
      size_t mask = slots_.size() - 1;
      size_t i = (static_cast<u32>(number) * 0x9E3779B1u) & mask;
      while (slots_[i].count != 0) {
        if (slots_[i].number == number) return &slots_[i];
        i = (i + 1) & mask;
      }
      if (!insert || used_ >= kMaxEntries) return nullptr;
      if ((used_ + 1) * 2 > static_cast<i32>(slots_.size())) {
        Grow();
        continue;
      }
      slots_[i] = Slot{number, 0};
      ++used_;
      return &slots_[i];
    }
  }
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot{0, 0});
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.count == 0) continue;
      size_t i = (static_cast<u32>(s.number) * 0x9E3779B1u) & mask;
      while (slots_[i].count != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  i32 used_ = 0;
};

}  // namespace lw::records
