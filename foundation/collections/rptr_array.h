// RPtrArray<T*>: the library's growable array of pointers. Every change (add, remove, remove all, the
// destruction of elements) runs under an RSLock on a word inside the array, so several threads may add
// to one array at once.
//
// GetSize and GetAt read WITHOUT the lock and GetAt does not check its index in release builds: a reader
// that races a writer may see a slot block that Add has just replaced. Readers that share an array with
// writers take the lock themselves (LockWord()) or read only while nobody changes the array.
//
// Elements are released with `Release`: `delete` by default, fclose for FILE*, free for byte buffers.
// RemoveAll releases every element whatever the ownership flag; the destructor does so only when the
// array owns its elements (SetOwnsElements).
#pragma once

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "foundation/system/rslock.h"
#include "platform/types.h"

namespace lw::foundation {

template <typename T>
struct RPtrRelease {
  void operator()(T* p) const { delete p; }
};
template <>
struct RPtrRelease<FILE> {
  void operator()(FILE* f) const { std::fclose(f); }
};
// Byte buffers of the library come from malloc.
template <>
struct RPtrRelease<unsigned char> {
  void operator()(unsigned char* p) const { std::free(p); }
};

template <typename P, typename Release = RPtrRelease<std::remove_pointer_t<P>>>
class RPtrArray {
  static_assert(std::is_pointer_v<P>, "RPtrArray holds pointers: RPtrArray<Element*>");

 public:
  static constexpr u32 kOwnsElements = 1;  // flag bit 0

  RPtrArray() = default;
  RPtrArray(const RPtrArray&) = delete;
  RPtrArray& operator=(const RPtrArray&) = delete;
  virtual ~RPtrArray() {
    if (flags_ & kOwnsElements) RemoveAll();
    std::free(slots_);
  }

  // Slots added per growth; a value below 1 counts as 1. Raise it for arrays that grow large: every
  // growth copies the whole slot block.
  i32 grow_step = 10;

  void SetOwnsElements() { flags_ |= kOwnsElements; }
  u32 flags() const { return flags_; }

  // Appends under the lock. Returns 0 (and leaves the array as it was) when the slot block could not
  // grow.
  i32 Add(P element) {
    RSLock lock(&lock_word_);
    if (count_ >= capacity_ || slots_ == nullptr) {
      i32 step = grow_step < 1 ? 1 : grow_step;
      if (capacity_ > INT32_MAX - 1 - step) return 0;
      i32 capacity = capacity_ + step;
      // One spare slot beyond the capacity, as the block has always had.
      P* slots = static_cast<P*>(std::calloc(static_cast<size_t>(capacity) + 1, sizeof(P)));
      if (slots == nullptr) return 0;
      if (slots_ != nullptr) std::memcpy(slots, slots_, static_cast<size_t>(capacity_) * sizeof(P));
      std::free(slots_);
      slots_ = slots;
      capacity_ = capacity;
    }
    slots_[count_++] = element;
    return 1;
  }

  i32 GetSize() const { return count_; }
  i32 GetCapacity() const { return capacity_; }
  // No lock and, in release builds, no check: the index must lie in 0 .. GetSize() - 1.
  P GetAt(i32 index) const {
    assert(index >= 0 && index < count_);
    return slots_[index];
  }

  // Removes the slot at `index` and closes the gap; the element itself is not released. An index
  // outside 0 .. count - 1 changes nothing.
  void RemoveAt(i32 index) {
    RSLock lock(&lock_word_);
    if (index < 0 || index >= count_) return;
    std::memmove(slots_ + index, slots_ + index + 1, static_cast<size_t>(count_ - index - 1) * sizeof(P));
    slots_[--count_] = nullptr;
  }

  // Releases every non-null element (whatever the ownership flag) and empties the array; the slot block
  // stays for reuse.
  void RemoveAll() {
    RSLock lock(&lock_word_);
    for (i32 i = 0; i < count_; ++i) {
      if (slots_[i] != nullptr) Release()(slots_[i]);
      slots_[i] = nullptr;
    }
    count_ = 0;
  }

  // The word that guards changes, for readers that must see a stable array.
  RSLockWord* LockWord() { return &lock_word_; }

 private:
  u32 flags_ = 0;
  P* slots_ = nullptr;
  i32 count_ = 0;
  i32 capacity_ = 0;
  RSLockWord lock_word_ = 0;
};

}  // namespace lw::foundation
