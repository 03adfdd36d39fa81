// ShmMemPool: a small-block allocator of four pools of fixed-size blocks (32, 72, 128 and 256 bytes),
// each with an in-use bitmap and its own RSLock, falling back to the heap.
//
// Every block is framed: [u32 framed size = n + 12][u32 0xAAAAAAAA][the caller's n bytes]["QQQQ"]; the
// caller gets the address after the second word, so blocks are 8-byte aligned (types needing more
// alignment must not live in them). A pool serves blocks only once its storage area has been given
// (SetStorage); until then it counts as full and every request goes to the heap.
#pragma once

#include "foundation/system/rslock.h"
#include "platform/types.h"

namespace lw::foundation {

class ShmMemPool {
 public:
  static constexpr i32 kPools = 4;
  static constexpr u32 kFrameHead = 8;
  static constexpr u32 kFrameOverhead = 12;
  static constexpr u32 kGuardWord = 0xAAAAAAAAu;

  // Block size, bitmap bytes and the modulus of the first bitmap byte searched, per pool.
  static constexpr u32 kBlockBytes[kPools] = {32, 72, 128, 256};
  static constexpr u32 kBitmapBytes[kPools] = {1024, 512, 512, 128};
  static constexpr u32 kSearchStartModulus[kPools] = {512, 256, 256, 64};

  // A framed block for n bytes, or null for a negative or oversized n, or when the heap is exhausted
  // (which writes a pre-crash report labelled "ShmMem_I_MxAlloc(<framed size>)").
  static void* Alloc(i32 n);

  // Returns a block: into its pool when it lies in a pool's storage, else to the heap. Null does
  // nothing. A block whose frame is damaged is reported; one whose head is damaged is not freed (it
  // may not be ours at all).
  static void Free(void* p);

  // Gives pool `pool` (0-3) the storage [start, end); only whole blocks inside it are used. Null
  // start takes the storage away again. Meant for start-up, before any Alloc.
  static void SetStorage(i32 pool, u8* start, u8* end);
};

}  // namespace lw::foundation
