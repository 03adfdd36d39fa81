/*
 * Hands out small framed blocks from four process-wide pools and uses the heap when none of them
 * can serve. Alloc adds the frame size, tries the pools from small to large through TakeFromPool,
 * and then calls malloc. Free finds the owner by address alone, checks the frame, and clears a
 * bitmap bit or calls free. SetStorage publishes a pool's start pointer last, because Alloc and
 * Free read that pointer before they take the pool's lock.
 */
#include "foundation/shared/shared_pool.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "foundation/system/pre_crash_report.h"
#include "platform/thread_id.h"

namespace lw::foundation {

namespace {

struct Pool {
  RSLockWord lock = 0;
  u8* start = nullptr;
  u8* end = nullptr;
  u32 usable_blocks = 0;  // whole blocks inside [start, end), at most the bitmap's
  u8 bitmap[1024] = {};
};

Pool g_pools[ShmMemPool::kPools];

// The trailer follows the caller's bytes directly instead of sitting at the block's end. For n =
// 10, framed is 22: size at 0, guard at 4, caller at 8 to 17, "QQQQ" at 18. That may be unaligned,
// hence memcpy.
void Frame(u8* block, u32 framed) {
  std::memcpy(block, &framed, 4);
  const u32 guard = ShmMemPool::kGuardWord;
  std::memcpy(block + 4, &guard, 4);
  std::memcpy(block + framed - 4, "QQQQ", 4);
}

// Takes a free block of pool i; null when it has none.
u8* TakeFromPool(i32 i, u32 framed) {
  Pool& pool = g_pools[i];
  // A pool without storage (the usual case) is full: skip its lock.
  if (std::atomic_ref<u8*>(pool.start).load(std::memory_order_acquire) == nullptr) return nullptr;
  RSLock lock(&pool.lock);
  if (pool.start == nullptr) return nullptr;
  const u32 bytes = ShmMemPool::kBitmapBytes[i];
  // Each modulus is half of its pool's bitmap bytes, so at least half of the bitmap is searched
  // whatever the thread id.
  const u32 first = plat::CurrentThreadId() % ShmMemPool::kSearchStartModulus[i];
  // Threads start at different bytes to spread out; the search does not wrap around.
  for (u32 b = first; b < bytes; ++b) {
    if (pool.bitmap[b] == 0xFF) continue;
    // The byte is not 0xFF, so its lowest clear bit is below 8. For b = 2 and a byte of 0x07, bit
    // is 3 and index is 19, which in pool 0 is the block at offset 608.
    const u32 bit = static_cast<u32>(__builtin_ctz(~static_cast<u32>(pool.bitmap[b])));
    const u32 index = b * 8 + bit;
    if (index >= pool.usable_blocks) return nullptr;  // the rest lies beyond the storage
    pool.bitmap[b] = static_cast<u8>(pool.bitmap[b] | (1u << bit));
    u8* block = pool.start + static_cast<size_t>(index) * ShmMemPool::kBlockBytes[i];
    Frame(block, framed);
    return block;
  }
  return nullptr;
}

void ReportDamage(const char* label, const u8* block, u32 framed) {
  WritePreCrashReport(label, block, static_cast<i32>(framed), nullptr, -4);
}

}  // namespace

void* ShmMemPool::Alloc(i32 n) {
  // Checked before the addition, so the framed size still fits an i32: the largest n accepted is
  // INT32_MAX - 12.
  if (n < 0 || n > INT32_MAX - static_cast<i32>(kFrameOverhead)) return nullptr;
  const u32 framed = static_cast<u32>(n) + kFrameOverhead;
  for (i32 i = 0; i < kPools; ++i) {
    // Block sizes ascend, so the first fit is the smallest. A full pool passes the request on to
    // the next larger one: n = 21 is framed to 33 and tries 72, 128, then 256 bytes.
    if (kBlockBytes[i] < framed) continue;
    if (u8* block = TakeFromPool(i, framed)) return block + kFrameHead;
  }
  auto* block = static_cast<u8*>(std::malloc(framed));
  if (block == nullptr) {
    char label[48];
    std::snprintf(label, sizeof label, "ShmMem_I_MxAlloc(%" PRId32 ")", static_cast<i32>(framed));
    WritePreCrashReport(label, nullptr, static_cast<i32>(framed), reinterpret_cast<const void*>(-2), -3);
    return nullptr;
  }
  // Only heap blocks are filled; a pool block keeps whatever bytes its storage held before.
  std::memset(block + kFrameHead, 'Q', framed - kFrameHead);
  Frame(block, framed);
  return block + kFrameHead;
}

void ShmMemPool::Free(void* p) {
  if (p == nullptr) return;
  u8* block = static_cast<u8*>(p) - kFrameHead;
  const u32 framed = LoadU32(block);
  const u32 guard = LoadU32(block + 4);
  for (i32 i = 0; i < kPools; ++i) {
    Pool& pool = g_pools[i];
    u8* start = std::atomic_ref<u8*>(pool.start).load(std::memory_order_acquire);
    if (start == nullptr || block < start || block >= pool.end) continue;
    const auto offset = static_cast<size_t>(block - start);
    // The offset test rejects addresses inside a block, and the bounds on framed keep the trailer
    // check below within this block.
    if (offset % kBlockBytes[i] != 0 || guard != kGuardWord || framed < kFrameOverhead || framed > kBlockBytes[i]) {
      ReportDamage("ShmMem_Free(damaged block)", block, framed);
      return;
    }
    // An overrun is only reported; the block still goes back to its pool.
    if (std::memcmp(block + framed - 4, "QQQQ", 4) != 0) ReportDamage("ShmMem_Free(overrun)", block, framed);
    const auto index = static_cast<u32>(offset / kBlockBytes[i]);
    RSLock lock(&pool.lock);
    pool.bitmap[index / 8] = static_cast<u8>(pool.bitmap[index / 8] & ~(1u << (index % 8)));
    return;
  }
  // A heap block: check what can be checked without reading past it.
  if (guard != kGuardWord || framed < kFrameOverhead || framed > malloc_usable_size(block)) {
    ReportDamage("ShmMem_Free(damaged block)", block, framed);
    return;
  }
  if (std::memcmp(block + framed - 4, "QQQQ", 4) != 0) ReportDamage("ShmMem_Free(overrun)", block, framed);
  std::free(block);
}

void ShmMemPool::SetStorage(i32 pool, u8* start, u8* end) {
  if (pool < 0 || pool >= kPools) return;
  Pool& p = g_pools[pool];
  RSLock lock(&p.lock);
  std::memset(p.bitmap, 0, sizeof p.bitmap);
  if (start == nullptr || end <= start) {
    std::atomic_ref<u8*>(p.start).store(nullptr, std::memory_order_release);
    p.end = nullptr;
    p.usable_blocks = 0;
    return;
  }
  const auto blocks = static_cast<u64>(end - start) / kBlockBytes[pool];
  const u64 limit = static_cast<u64>(kBitmapBytes[pool]) * 8;
  // The end is cut to whole blocks that the bitmap can track. For pool 3, 1000 bytes give 3 blocks
  // and an end at start + 768.
  p.end = start + (blocks < limit ? blocks : limit) * kBlockBytes[pool];
  p.usable_blocks = static_cast<u32>(blocks < limit ? blocks : limit);
  // The release store comes last: a thread that sees the new start through its acquire load also
  // sees the end belonging to it.
  std::atomic_ref<u8*>(p.start).store(start, std::memory_order_release);
}

}  // namespace lw::foundation

// Declared in foundation/testing/foundation_test_access.h; nothing of the product calls it.
namespace lw::foundation::testing {

bool SharedPoolBlockInUse(i32 pool, u32 index) {
  if (pool < 0 || pool >= ShmMemPool::kPools || index >= ShmMemPool::kBitmapBytes[pool] * 8) return false;
  Pool& p = g_pools[pool];
  RSLock lock(&p.lock);
  return (p.bitmap[index / 8] >> (index % 8)) & 1;
}

}  // namespace lw::foundation::testing
