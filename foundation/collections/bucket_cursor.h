// The iteration cursor shared by the bucket maps: a (block, index) pair over an array of bucket chains,
// each chain a first block and its overflow blocks, every block holding `count` entries.
#pragma once

#include "platform/types.h"

namespace lw::foundation::internal {

// Points the cursor at the first entry from bucket `first_bucket` on: 1, or *block null and 0 when
// there is none.
template <class Block>
i32 FirstBucketEntry(Block* buckets, i32 bucket_count, Block** block, i32* index, i32 first_bucket) {
  *index = 0;
  for (i32 bucket = first_bucket < 0 ? 0 : first_bucket; bucket < bucket_count; ++bucket) {
    for (Block* b = &buckets[bucket]; b; b = b->next) {
      if (b->count > 0) {
        *block = b;
        return 1;
      }
    }
  }
  *block = nullptr;
  return 0;
}

// Moves the cursor to the next entry of the same chain: true when there is one; false, with the cursor
// unchanged, when the chain is spent and the walk goes on at the next bucket.
template <class Block>
bool NextChainEntry(Block** block, i32* index) {
  Block* b = *block;
  if (*index + 1 < b->count) {
    ++*index;
    return true;
  }
  for (Block* n = b->next; n; n = n->next) {
    if (n->count > 0) {
      *block = n;
      *index = 0;
      return true;
    }
  }
  return false;
}

}  // namespace lw::foundation::internal
