/*
 * Stores short texts with a word and a flag byte each, hashing the text to a bucket and scanning
 * that bucket's chain of blocks slot by slot. Removal only marks a slot, so every scan checks the
 * mark before it compares keys, and insertion reuses marked slots before it extends the chain.
 * Owned values pass through the release function when they are replaced, when their marked slot is
 * reused, or when the whole map is emptied. Emptying and destruction release values first and free
 * the overflow blocks second, because the release pass still walks those blocks.
 */
#include "foundation/collections/rstring_map.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/collections/bucket_cursor.h"

namespace lw::foundation {

namespace {

// Length of a usable key, or -1 for null, empty and over-long keys.
i32 KeyLength(const char* key) {
  if (key == nullptr || key[0] == '\0') return -1;
  size_t n = strnlen(key, RStringMap::kKeySize);
  // The scan stops after 44 bytes, so 43 bytes give 43, while any longer text gives 44 and is
  // refused.
  return n < RStringMap::kKeySize ? static_cast<i32>(n) : -1;
}

}  // namespace

// Zero-filled memory already means no entries and no overflow block; only the bucket numbers need
// setting.
RStringMap::RStringMap() : first_(static_cast<Block*>(std::calloc(kBuckets, sizeof(Block)))) {
  if (first_ == nullptr) throw std::bad_alloc();
  for (i32 i = 0; i < kBuckets; ++i) first_[i].bucket = i;
}

RStringMap::~RStringMap() {
  ReleaseValues();
  FreeOverflow();
  std::free(first_);
}

void RStringMap::SetOwnsValues(ReleaseFn release) {
  flags_ |= kOwnsValues;
  release_ = release;
}

// Bytes are read unsigned, so those from 0x80 up are not sign-extended. Null hashes like the empty
// text: h stays 0x811C9DC5, and 0x81 ^ 0x1C ^ 0x9D ^ 0xC5 = 0xC5, bucket 197.
i32 RStringMap::HashKey(const char* key) {
  u32 h = 0x811C9DC5u;
  if (key) {
    for (const u8* p = reinterpret_cast<const u8*>(key); *p; ++p) h = (h ^ *p) * 0x1999E1u;
  }
  return static_cast<i32>((h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24)) & 0xFF);
}

void RStringMap::SetAt(const char* key, uintptr_t value, u8 flag) {
  i32 n = KeyLength(key);
  if (n < 0) return;
  Block* free_block = nullptr;
  i32 free_index = -1;
  Block* last = nullptr;
  for (Block* b = &first_[HashKey(key)]; b; b = b->next) {
    for (i32 i = 0; i < b->count; ++i) {
      // The first removed slot is only remembered. The scan must go on, since the key may still be
      // live further along the chain, and stopping here would store it twice.
      if (b->removed[i]) {
        if (free_block == nullptr) {
          free_block = b;
          free_index = i;
        }
        continue;
      }
      // Comparing n + 1 bytes takes in the NUL, so "ab" differs from "abc" at the third byte; n is
      // at most 43, which keeps the comparison inside the 44-byte slot.
      if (std::memcmp(b->keys[i], key, static_cast<size_t>(n) + 1) == 0) {
        uintptr_t old = b->values[i];
        // Setting the same value again must not release it, because the entry goes on holding it.
        if ((flags_ & kOwnsValues) && release_ && old != 0 && old != value) release_(old);
        b->values[i] = value;
        b->flags[i] |= flag;
        return;
      }
    }
    if (free_block == nullptr && b->count < kBlockSize) {
      free_block = b;
      free_index = b->count;
    }
    last = b;
  }
  if (free_block == nullptr) {
    free_block = static_cast<Block*>(std::calloc(1, sizeof(Block)));
    if (free_block == nullptr) return;
    // The chain has at least its first block, so `last` is set here. Linking follows the null
    // check, so a failed allocation leaves the chain as it was.
    free_block->bucket = last->bucket;
    last->next = free_block;
    free_index = 0;
  }
  // An index below the count is a reused slot; an index equal to it is a fresh one, which the
  // count must now take in.
  if (free_index < free_block->count) {
    // A removed entry's slot: its old owned value goes now, as no one can reach it any more.
    uintptr_t old = free_block->values[free_index];
    if ((flags_ & kOwnsValues) && release_ && old != 0 && old != value) release_(old);
  } else {
    ++free_block->count;
  }
  // Clears the tail of a longer former key; GetNext copies all 44 bytes, and the last one stays
  // zero as the terminator.
  std::memset(free_block->keys[free_index], 0, kKeySize);
  std::memcpy(free_block->keys[free_index], key, static_cast<size_t>(n));
  free_block->values[free_index] = value;
  // Assigned, not ORed, so the flags of the slot's former entry do not carry over.
  free_block->flags[free_index] = flag;
  free_block->removed[free_index] = 0;
}

// The flag address points into the block itself: it dies with the map or, in an overflow block, at
// RemoveAll, and after RemoveKey the same byte may come to serve another key.
uintptr_t RStringMap::Lookup(const char* key, u8** flag_out) const {
  if (flag_out) *flag_out = nullptr;
  i32 n = KeyLength(key);
  if (n < 0) return 0;
  for (Block* b = &first_[HashKey(key)]; b; b = b->next) {
    for (i32 i = 0; i < b->count; ++i) {
      if (!b->removed[i] && std::memcmp(b->keys[i], key, static_cast<size_t>(n) + 1) == 0) {
        if (flag_out) *flag_out = &b->flags[i];
        return b->values[i];
      }
    }
  }
  return 0;
}

// The count and the later slots stay put, so an iteration in progress keeps its place. An owned
// value is not released here but when the slot is reused or the map is emptied.
void RStringMap::RemoveKey(const char* key) {
  i32 n = KeyLength(key);
  if (n < 0) return;
  for (Block* b = &first_[HashKey(key)]; b; b = b->next) {
    for (i32 i = 0; i < b->count; ++i) {
      if (!b->removed[i] && std::memcmp(b->keys[i], key, static_cast<size_t>(n) + 1) == 0) {
        b->keys[i][0] = '\0';
        b->removed[i] = 1;
        return;
      }
    }
  }
}

i32 RStringMap::GetCount() const {
  i32 n = 0;
  for (i32 bucket = 0; bucket < kBuckets; ++bucket) {
    for (const Block* b = &first_[bucket]; b; b = b->next) {
      for (i32 i = 0; i < b->count; ++i) n += b->removed[i] ? 0 : 1;
    }
  }
  return n;
}

void RStringMap::RemoveAll() {
  ReleaseValues();
  FreeOverflow();
  for (i32 i = 0; i < kBuckets; ++i) {
    // Only the used slots are cleared, so the untouched pages of a large map stay untouched.
    Block& b = first_[i];
    size_t used = static_cast<size_t>(b.count);
    std::memset(b.keys, 0, used * kKeySize);
    std::memset(b.flags, 0, used);
    std::memset(b.removed, 0, used);
    std::memset(b.values, 0, used * sizeof(uintptr_t));
    b.count = 0;
  }
}

i32 RStringMap::GetFirst(Block** block, i32* index, i32 first_bucket) const {
  return internal::FirstBucketEntry(first_, kBuckets, block, index, first_bucket);
}

// A null block or an index outside the used slots ends the iteration with `key` and `value`
// untouched. `b` keeps the delivered entry's block, whose bucket number tells where to search
// next.
i32 RStringMap::GetNext(Block** block, i32* index, char* key, uintptr_t* value) const {
  Block* b = *block;
  if (b == nullptr || *index < 0 || *index >= b->count) return GetFirst(block, index, kBuckets);
  std::memcpy(key, b->keys[*index], kKeySize);
  *value = b->values[*index];
  if (internal::NextChainEntry(block, index)) return 1;
  return GetFirst(block, index, b->bucket + 1);
}

// Removed entries are included, as they still hold their values; zeroing each value keeps a second
// pass from releasing it again.
void RStringMap::ReleaseValues() {
  if (!(flags_ & kOwnsValues) || release_ == nullptr) return;
  for (i32 i = 0; i < kBuckets; ++i) {
    for (Block* b = &first_[i]; b; b = b->next) {
      for (i32 j = 0; j < b->count; ++j) {
        if (b->values[j]) release_(b->values[j]);
        b->values[j] = 0;
      }
    }
  }
}

void RStringMap::FreeOverflow() {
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

}  // namespace lw::foundation
