/*
 * Stores and finds entries by hashing the key to a bucket and walking that bucket's chain of
 * blocks. SetAt keeps each key unique, which lets Lookup stop at the first match and GetCount
 * simply add up the blocks.
 */
#include "foundation/collections/rlong_map.h"

#include <new>

namespace lw::foundation {

void RLongMap::SetAt(i32 key, i32 value) {
  Block** link = &buckets_[HashKey(key)];
  Block* with_room = nullptr;
  for (Block* b = *link; b; b = b->next) {
    for (i32 i = 0; i < b->count; ++i) {
      if (b->keys[i] == key) {
        b->values[i] = value;
        return;
      }
    }
    // Room is only noted here; the rest of the chain must still be searched, or an existing key
    // could be stored twice.
    if (with_room == nullptr && b->count < kBlockSize) with_room = b;
    link = &b->next;
  }
  // After the full walk, link is the chain's null end, or the bucket head when empty.
  if (with_room == nullptr) {
    with_room = new (std::nothrow) Block{};
    if (with_room == nullptr) return;
    *link = with_room;
  }
  with_room->keys[with_room->count] = key;
  with_room->values[with_room->count] = value;
  ++with_room->count;
}

i32 RLongMap::Lookup(i32 key, i32* value) const {
  for (const Block* b = buckets_[HashKey(key)]; b; b = b->next) {
    for (i32 i = 0; i < b->count; ++i) {
      if (b->keys[i] == key) {
        if (value) *value = b->values[i];
        return 1;
      }
    }
  }
  if (value) *value = 0;
  return 0;
}

i32 RLongMap::GetCount() const {
  i32 n = 0;
  for (const Block* head : buckets_) {
    for (const Block* b = head; b; b = b->next) n += b->count;
  }
  return n;
}

void RLongMap::RemoveAll() {
  for (Block*& head : buckets_) {
    while (head) {
      Block* next = head->next;
      delete head;
      head = next;
    }
  }
}

}  // namespace lw::foundation
