// RLongMap: a map from 32-bit keys to 32-bit values in 256 buckets, each a chain of blocks of 500 entries
// that never shrink. No locks: a map belongs to one thread at a time or to a structure that guards it.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

class RLongMap {
 public:
  static constexpr i32 kBuckets = 256;
  static constexpr i32 kBlockSize = 500;

  RLongMap() = default;
  RLongMap(const RLongMap&) = delete;
  RLongMap& operator=(const RLongMap&) = delete;
  ~RLongMap() { RemoveAll(); }

  // Replaces the value of an existing key, else appends it to its bucket. Nothing changes when a block
  // cannot be allocated.
  void SetAt(i32 key, i32 value);
  // 1 and the value when the key exists; else 0 and value 0.
  i32 Lookup(i32 key, i32* value) const;
  i32 GetCount() const;
  void RemoveAll();

  // The low byte of the key plus its bits 20..27, modulo 256: always a valid bucket, negative keys too.
  static i32 HashKey(i32 key) {
    u32 k = static_cast<u32>(key);
    return static_cast<i32>((k + (k >> 20)) & 0xFF);
  }

 private:
  struct Block {
    Block* next;
    i32 count;
    i32 keys[kBlockSize];
    i32 values[kBlockSize];
  };
  Block* buckets_[kBuckets] = {};
};

}  // namespace lw::foundation
