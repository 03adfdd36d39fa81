// Where each key's records lie in a ring: an index kept beside the ring, in a block of shared memory of
// its own, by the members of this build. A reader waiting for the records of one key (a client waiting
// for its reply) looks there first and steps over the other keys' records in one move instead of reading
// each of them; the ring itself is unchanged, so a member that does not know the index still reads and
// writes the ring as always.
//
// The block has a slot per key (by a hash of the key): the key, the position of its first record since
// the slot was its own, and an unsure bit; writers set it under the ring lock, readers read it without.
// A slot taken over from another key whose records may still be in the ring marks every slot entry
// unsure until those records have left it, so that an entry a reader believes never leaves a record of
// its key behind it. Records a member of another build appends are not in the index: a reader jumps
// only to a record of its own key, never past one the index knows of.
//
// The block is outside input like the ring: a reader checks where an entry points before it believes it
// (inside the ring's live window, ahead of its cursor); a damaged entry can make it miss records of its
// key, as a damaged ring can, never read outside the ring or loop.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::exchange {

// The block's size, to be mapped zeroed (a block of zeros is an empty index once laid out).
size_t KeyIndexBytes();
// Lays out a new zeroed block.
void LayOutKeyIndex(u8* block, size_t bytes);

// Follows the ring whose header is at `ring_header` (and whose data area is `ring_size` bytes) with the
// index in `block` in this process, until DetachKeyIndex; false when the table of followed rings is full
// or the block is not sound. The block must stay mapped until then.
bool AttachKeyIndex(const void* ring_header, u32 ring_size, u8* block, size_t bytes);
void DetachKeyIndex(const void* ring_header);

// For a reader of `key` at `cursor` with the ring's write position `write_pos`: true with *pos when the
// index says the first record of `key` not yet read lies at *pos, ahead of the cursor, and no record of
// the key lies between (the reader may move its cursor there). False when the ring is not followed, the
// key's slot is another key's or unsure, or the position is not ahead of the cursor in the live window.
bool KeyedRecordAhead(const void* ring_header, u32 key, u32 cursor, u32 write_pos, u32* pos);

namespace internal {

// Whether the block at `block` is one this build lays out.
bool KeyIndexLooksSound(const u8* block, size_t bytes);
// For the ring's appends, under the ring lock: the record of `key` starting at `pos` was appended, and
// the write position is now `write_pos`.
void NoteKeyedAppend(const void* ring_header, u32 key, u32 pos, u32 write_pos);
}  // namespace internal
}  // namespace lw::exchange
