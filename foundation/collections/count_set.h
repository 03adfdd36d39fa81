// Occurrence-counting sets: RLongCountSet of 32-bit integers and RDoubleCountSet of doubles, in chained
// blocks of 500 values that never shrink. No locks: one thread at a time, or a guarding structure.
#pragma once

#include <new>

#include "platform/types.h"

namespace lw::foundation {

template <typename T>
class RCountSet {
 public:
  static constexpr i32 kBlockSize = 500;

  RCountSet() = default;
  RCountSet(const RCountSet&) = delete;
  RCountSet& operator=(const RCountSet&) = delete;
  ~RCountSet() { delete next_; }

  // Counts one more occurrence (a NaN never equals anything, so each one is a new entry). Returns the
  // value's slot within its block, or -1 when a new block was needed and could not be allocated.
  i32 Add(T value) {
    RCountSet* b = this;
    for (;;) {
      for (i32 i = 0; i < b->count_; ++i) {
        if (b->values_[i] == value) {
          ++b->counts_[i];
          return i;
        }
      }
      if (b->next_ == nullptr) break;
      b = b->next_;
    }
    if (b->count_ >= kBlockSize) {
      if ((b->next_ = new (std::nothrow) RCountSet()) == nullptr) return -1;
      b = b->next_;
    }
    b->values_[b->count_] = value;
    b->counts_[b->count_] = 1;
    return b->count_++;
  }

  // The number of occurrences of the value, or 0.
  i32 GetCount(T value) const {
    for (const RCountSet* b = this; b; b = b->next_) {
      for (i32 i = 0; i < b->count_; ++i) {
        if (b->values_[i] == value) return b->counts_[i];
      }
    }
    return 0;
  }

  // The number of distinct values.
  i32 GetSize() const {
    i32 n = 0;
    for (const RCountSet* b = this; b; b = b->next_) n += b->count_;
    return n;
  }

  // The highest count, and in *value the value that reached it first in order of adding. An empty set
  // gives 0 and leaves *value untouched.
  i32 GetMode(T* value) const {
    if (count_ == 0) return 0;
    i32 best = counts_[0];
    T best_value = values_[0];
    for (const RCountSet* b = this; b; b = b->next_) {
      for (i32 i = 0; i < b->count_; ++i) {
        if (b->counts_[i] > best) {
          best = b->counts_[i];
          best_value = b->values_[i];
        }
      }
    }
    if (value) *value = best_value;
    return best;
  }

 private:
  T values_[kBlockSize] = {};
  i32 counts_[kBlockSize] = {};
  i32 count_ = 0;
  RCountSet* next_ = nullptr;
};

class RLongCountSet : public RCountSet<i32> {};
class RDoubleCountSet : public RCountSet<f64> {};

}  // namespace lw::foundation
