// RStringMap: a map from short texts (at most 43 bytes) to word-sized values with a flag byte per entry,
// in 256 buckets of chained 500-entry blocks. The first block of every bucket is allocated with the map
// (one zero-filled allocation of about 6.9 MB, kept off the stack and touched only where used).
// No locks: one thread at a time, or a guarding structure.
//
// Keys match exactly, their NUL included: "ab" never finds "abc". A removed entry keeps its slot, value
// and flag byte and is still visited by iteration with an empty key, but no lookup or insertion ever
// matches it again; a later new key may take its slot. The empty key is not a valid key.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace lw::foundation {

class RStringMap {
 public:
  static constexpr i32 kBuckets = 256;
  static constexpr i32 kBlockSize = 500;
  static constexpr i32 kKeySize = 44;  // a key of at most 43 bytes and zero bytes after it
  static constexpr u32 kOwnsValues = 2;  // flag bit 1
  using ReleaseFn = void (*)(uintptr_t value);

  struct Block {
    Block* next;
    i32 count;
    i32 bucket;  // lets iteration move on from an overflow block without rehashing
    char keys[kBlockSize][kKeySize];
    u8 flags[kBlockSize];
    u8 removed[kBlockSize];
    uintptr_t values[kBlockSize];
  };

  RStringMap();
  RStringMap(const RStringMap&) = delete;
  RStringMap& operator=(const RStringMap&) = delete;
  ~RStringMap();

  // The map owns its values from now on: a replaced value, and every value at RemoveAll or destruction,
  // is handed to `release` when it is not 0.
  void SetOwnsValues(ReleaseFn release);
  u32 flags() const { return flags_; }

  // Keys of 44 bytes or more, and the empty key, are ignored. An existing key gets the new value and its
  // flag byte ORed with `flag`; a new key takes the first free slot of its bucket chain.
  void SetAt(const char* key, uintptr_t value, u8 flag);
  // The value, or 0 when absent; `flag_out` (when given) receives the address of the entry's flag byte,
  // or null when absent.
  uintptr_t Lookup(const char* key, u8** flag_out) const;
  void RemoveKey(const char* key);
  // Entries with a live key (removed entries are not counted).
  i32 GetCount() const;
  void RemoveAll();

  // Iteration as RLongPtrMap: the entry delivered by the GetNext call that returns 0 is the last one.
  // GetNext copies the key and its NUL into `key` (at least 44 bytes).
  i32 GetFirst(Block** block, i32* index, i32 first_bucket) const;
  i32 GetNext(Block** block, i32* index, char* key, uintptr_t* value) const;

  // h = 0x811C9DC5, then h = (h ^ byte) * 0x1999E1 per byte; the bucket is the XOR of h's four bytes.
  static i32 HashKey(const char* key);

 private:
  void ReleaseValues();
  void FreeOverflow();

  Block* first_;
  u32 flags_ = 0;
  ReleaseFn release_ = nullptr;
};

}  // namespace lw::foundation
