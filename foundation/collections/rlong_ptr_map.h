// RLongPtrMap: a map from 32-bit keys to pointers, with the first block of each of its 256 buckets inline
// (one zero-filled allocation of about 1.5 MB, kept off the stack and touched only where used) and
// overflow blocks chained behind it. No locks: one thread at a time, or a guarding structure.
//
// When the map owns its values (SetOwnsValues), RemoveAll and the destructor release every non-null value
// with `Release`. RemoveKey does not release the removed value: its caller still holds it.
#pragma once

#include <cstdlib>
#include <memory>
#include <new>

#include "foundation/collections/bucket_cursor.h"
#include "platform/types.h"

namespace lw::foundation {

template <typename V, typename Release = std::default_delete<V>>
class RLongPtrMap {
 public:
  static constexpr i32 kBuckets = 256;
  static constexpr i32 kBlockSize = 500;
  static constexpr u32 kOwnsValues = 2;  // flag bit 1

  struct Block {
    Block* next;
    i32 count;
    i32 bucket;  // lets iteration move on from an overflow block without rehashing
    i32 keys[kBlockSize];
    V* values[kBlockSize];
  };

  RLongPtrMap() : first_(static_cast<Block*>(std::calloc(kBuckets, sizeof(Block)))) {
    if (first_ == nullptr) throw std::bad_alloc();
    for (i32 i = 0; i < kBuckets; ++i) first_[i].bucket = i;
  }
  RLongPtrMap(const RLongPtrMap&) = delete;
  RLongPtrMap& operator=(const RLongPtrMap&) = delete;
  ~RLongPtrMap() {
    ReleaseValues();
    FreeOverflow();
    std::free(first_);
  }

  void SetOwnsValues() { flags_ |= kOwnsValues; }
  u32 flags() const { return flags_; }

  // Replaces the value of an existing key, else appends to the first block of the chain with room,
  // chaining a zero-filled block when all are full (nothing changes when it cannot be allocated).
  void SetAt(i32 key, V* value) {
    Block* b = &first_[HashKey(key)];
    Block* with_room = nullptr;
    Block* last = nullptr;
    for (; b; b = b->next) {
      for (i32 i = 0; i < b->count; ++i) {
        if (b->keys[i] == key) {
          b->values[i] = value;
          return;
        }
      }
      if (with_room == nullptr && b->count < kBlockSize) with_room = b;
      last = b;
    }
    if (with_room == nullptr) {
      with_room = static_cast<Block*>(std::calloc(1, sizeof(Block)));
      if (with_room == nullptr) return;
      with_room->bucket = last->bucket;
      last->next = with_room;
    }
    with_room->keys[with_room->count] = key;
    with_room->values[with_room->count] = value;
    ++with_room->count;
  }

  V* Lookup(i32 key) const {
    V* value = nullptr;
    TryLookup(key, &value);
    return value;
  }

  // 1 with the value when present; else 0 and *value untouched.
  i32 TryLookup(i32 key, V** value) const {
    for (const Block* b = &first_[HashKey(key)]; b; b = b->next) {
      for (i32 i = 0; i < b->count; ++i) {
        if (b->keys[i] == key) {
          *value = b->values[i];
          return 1;
        }
      }
    }
    return 0;
  }

  // Removes the first entry with the key, moving the later entries of its block down one place.
  void RemoveKey(i32 key) {
    for (Block* b = &first_[HashKey(key)]; b; b = b->next) {
      for (i32 i = 0; i < b->count; ++i) {
        if (b->keys[i] == key) {
          for (i32 j = i + 1; j < b->count; ++j) {
            b->keys[j - 1] = b->keys[j];
            b->values[j - 1] = b->values[j];
          }
          --b->count;
          b->values[b->count] = nullptr;
          return;
        }
      }
    }
  }

  // Iteration. GetFirst finds the first entry from `first_bucket` on (1), or sets *block null (0).
  // GetNext delivers the entry at (block, index) and moves on; the entry delivered by the call that
  // returns 0 is the last one:
  //   if (m->GetFirst(&b, &i, 0)) do { more = m->GetNext(&b, &i, &k, &v); ... } while (more);
  i32 GetFirst(Block** block, i32* index, i32 first_bucket) {
    return internal::FirstBucketEntry(first_, kBuckets, block, index, first_bucket);
  }

  i32 GetNext(Block** block, i32* index, i32* key, V** value) {
    Block* b = *block;
    if (b == nullptr || *index < 0 || *index >= b->count) return GetFirst(block, index, kBuckets);
    *key = b->keys[*index];
    *value = b->values[*index];
    if (internal::NextChainEntry(block, index)) return 1;
    return GetFirst(block, index, b->bucket + 1);
  }

  // Releases owned values, frees the overflow blocks and empties every bucket.
  void RemoveAll() {
    ReleaseValues();
    FreeOverflow();
    for (i32 i = 0; i < kBuckets; ++i) {
      first_[i].count = 0;
      for (V*& v : first_[i].values) v = nullptr;
    }
  }

  // Bucket: the sum of the key's two low bytes (0..510), halved twice while it is 256 or more.
  static i32 HashKey(i32 key) {
    u32 k = static_cast<u32>(key);
    u32 b = (k & 255) + ((k >> 8) & 255);
    while (b >= 256) b >>= 2;
    return static_cast<i32>(b);
  }

 private:
  void ReleaseValues() {
    if (!(flags_ & kOwnsValues)) return;
    for (i32 i = 0; i < kBuckets; ++i) {
      for (Block* b = &first_[i]; b; b = b->next) {
        for (i32 j = 0; j < b->count; ++j) {
          if (b->values[j]) Release()(b->values[j]);
          b->values[j] = nullptr;
        }
      }
    }
  }

  void FreeOverflow() {
    for (i32 i = 0; i < kBuckets; ++i) {
      Block* b = first_[i].next;
      first_[i].next = nullptr;
      while (b) {
        Block* next = b->next;
        std::free(b);
        b = next;
      }
    }
  }

  Block* first_;
  u32 flags_ = 0;
};

}  // namespace lw::foundation
