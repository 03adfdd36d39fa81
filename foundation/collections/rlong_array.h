// Arrays of 32-bit (RLongArray) and 64-bit (RLong64Array) integers kept in chained blocks of 512 values
// that never shrink. No locks: an array belongs to one thread at a time or to a structure that guards it.
// Reading by index walks the chain, so indexes near the start are the fastest.
#pragma once

#include <new>

#include "platform/types.h"

namespace lw::foundation {

template <typename T>
class RBlockArray {
 public:
  static constexpr i32 kBlockSize = 512;

  RBlockArray() = default;
  RBlockArray(const RBlockArray&) = delete;
  RBlockArray& operator=(const RBlockArray&) = delete;
  virtual ~RBlockArray() { delete next_; }

  // Appends in the first block with room, chaining a new block when every block is full. When no block
  // can be allocated the value is dropped and the array stays as it was.
  void Add(T value) {
    RBlockArray* b = this;
    while (b->count_ >= kBlockSize) {
      if (b->next_ == nullptr && (b->next_ = new (std::nothrow) RBlockArray()) == nullptr) return;
      b = b->next_;
    }
    b->values_[b->count_++] = value;
  }

  // The value at a global index (block 0 holds 0..511 and so on); 0 when outside the used values.
  T GetAt(i32 index) const {
    const T* slot = Find(index);
    return slot ? *slot : T{0};
  }

  // Overwrites a used value; an index outside the used values does nothing.
  void SetAt(i32 index, T value) {
    T* slot = const_cast<T*>(Find(index));
    if (slot) *slot = value;
  }

  // Stores at any index from 0 on, zero-filling the values between the old end and the index.
  void SetAtGrow(i32 index, T value) {
    if (index < 0) return;
    RBlockArray* b = this;
    while (index >= kBlockSize) {
      for (; b->count_ < kBlockSize; ++b->count_) b->values_[b->count_] = 0;
      if (b->next_ == nullptr && (b->next_ = new (std::nothrow) RBlockArray()) == nullptr) return;
      b = b->next_;
      index -= kBlockSize;
    }
    for (i32 i = b->count_; i < index; ++i) b->values_[i] = 0;
    b->values_[index] = value;
    if (index >= b->count_) b->count_ = index + 1;
  }

  i32 GetCount() const {
    i32 n = 0;
    for (const RBlockArray* b = this; b; b = b->next_) n += b->count_;
    return n;
  }

  i32 Contains(T value) const {
    for (const RBlockArray* b = this; b; b = b->next_) {
      for (i32 i = 0; i < b->count_; ++i) {
        if (b->values_[i] == value) return 1;
      }
    }
    return 0;
  }

  // Count 0 and the chained blocks freed; the first block's values are left as they are.
  void RemoveAll() {
    delete next_;
    next_ = nullptr;
    count_ = 0;
  }

 private:
  const T* Find(i32 index) const {
    if (index < 0) return nullptr;
    const RBlockArray* b = this;
    while (b && index >= kBlockSize) {
      if (b->count_ < kBlockSize) return nullptr;
      index -= kBlockSize;
      b = b->next_;
    }
    if (b == nullptr || index >= b->count_) return nullptr;
    return &b->values_[index];
  }

  T values_[kBlockSize] = {};
  RBlockArray* next_ = nullptr;
  i32 count_ = 0;
};

class RLongArray : public RBlockArray<i32> {};
class RLong64Array : public RBlockArray<i64> {};

}  // namespace lw::foundation
