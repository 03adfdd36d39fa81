// The index of where each key's records lie in a ring, which members of earlier builds kept beside the
// reply ring in a shared block of their own. It bought no measurable speed: a client walks the reply ring
// record by record, as a member that never knew the index always did, and this build keeps none. These
// names stay for the programs built against the library that exported them: a block is laid out as
// before, no ring is ever followed, and a reader is always told to walk.
#pragma once

#include <cstddef>

#include "platform/types.h"

namespace lw::exchange {

// The block's size, to be mapped zeroed (a block of zeros is an empty index once laid out).
size_t KeyIndexBytes();
// Lays out a new zeroed block.
void LayOutKeyIndex(u8* block, size_t bytes);

// Always false: this build follows no ring (see above).
bool AttachKeyIndex(const void* ring_header, u32 ring_size, u8* block, size_t bytes);
void DetachKeyIndex(const void* ring_header);

// Always false: the reader walks the ring from its cursor.
bool KeyedRecordAhead(const void* ring_header, u32 key, u32 cursor, u32 write_pos, u32* pos);

}  // namespace lw::exchange
