// The per-call table of field numbers of the JSON rendering: how often each number occurs, for the first
// 1400 distinct numbers (in order of first appearance, as the dialect defines it). Numbers met once the
// table is full are not entered and count as occurring once. Open addressing keeps each look-up O(1).
#pragma once

#include <memory>
#include <vector>

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

class JsonFieldCounts {
 public:
  static constexpr i32 kMaxEntries = 1400;

  // One more occurrence. True when the number now occurs more than once.
  [[gnu::always_inline]] bool Add(i32 number) {
    if (Small(number)) return AddToBits(seen_, twice_, number);
    if (wide_ && Wide(number)) return AddToBits(wide_.get(), wide_.get() + kWideWords, number);
    return AddToTable(number);
  }
  // The count becomes at least 2 (entered with 2 when the table has room).
  void ForceRepeat(i32 number) {
    if (Small(number)) return ForceInBits(seen_, twice_, number);
    if (wide_ && Wide(number)) return ForceInBits(wide_.get(), wide_.get() + kWideWords, number);
    Slot* s = Find(number, true);
    if (s && s->count < 2) s->count = 2;
    if (!wide_ && inTable_ >= kTableBeforeBits) SpreadToBits();
  }
  // Whether the number occurs more than once.
  bool Repeated(i32 number) const {
    if (Small(number)) return Has(twice_, number);
    if (wide_ && Wide(number)) return Has(wide_.get() + kWideWords, number);
    const Slot* s = const_cast<JsonFieldCounts*>(this)->Find(number, false);
    return s && s->count > 1;
  }

 private:
  struct Slot {
    i32 number;
    i32 count;  // 0: empty slot
  };

  [[gnu::noinline]] bool AddToTable(i32 number) {
    Slot* s = Find(number, true);
    const bool repeated = s && ++s->count > 1;
    if (!wide_ && inTable_ >= kTableBeforeBits) SpreadToBits();
    return repeated;
  }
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
      if ((inTable_ + 1) * 2 > static_cast<i32>(slots_.size())) {
        Grow();
        continue;
      }
      slots_[i] = Slot{number, 0};
      ++used_;
      ++inTable_;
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

  // Narrow numbers (below 256, nearly every field) are kept as two bit sets, seen and seen twice, so a
  // record of them needs no table; they count towards the limit all the same.
  static bool Small(i32 number) { return static_cast<u32>(number) < 256; }
  static bool Has(const u64* bits, i32 number) { return (bits[number >> 6] >> (number & 63)) & 1; }
  static void Set(u64* bits, i32 number) { bits[number >> 6] |= u64{1} << (number & 63); }
  bool AddToBits(u64* seen, u64* twice, i32 number) {
    if (Has(seen, number)) {
      Set(twice, number);
      return true;
    }
    if (used_ >= kMaxEntries) return false;
    ++used_;
    Set(seen, number);
    return false;
  }
  void ForceInBits(u64* seen, u64* twice, i32 number) {
    if (!Has(seen, number)) {
      if (used_ >= kMaxEntries) return;
      ++used_;
      Set(seen, number);
    }
    Set(twice, number);
  }

  // A record of many wide numbers (a long list of columns) gets bit sets for the numbers below 65536
  // too, once the table holds kTableBeforeBits of them: a look-up is then one bit. What the table holds
  // of them moves over; it keeps answering for the numbers above.
  static constexpr i32 kTableBeforeBits = 256;
  static constexpr size_t kWideWords = 65536 / 64;
  static bool Wide(i32 number) { return static_cast<u32>(number) < 65536; }
  void SpreadToBits() {
    wide_ = std::make_unique<u64[]>(2 * kWideWords);
    for (const Slot& s : slots_) {
      if (s.count == 0 || !Wide(s.number)) continue;
      Set(wide_.get(), s.number);
      if (s.count > 1) Set(wide_.get() + kWideWords, s.number);
    }
  }

  u64 seen_[4] = {};
  u64 twice_[4] = {};
  std::unique_ptr<u64[]> wide_;  // seen, then seen twice, for numbers below 65536
  std::vector<Slot> slots_;
  i32 used_ = 0;     // distinct numbers entered, narrow or not
  i32 inTable_ = 0;  // of them in slots_
};

}  // namespace lw::records
