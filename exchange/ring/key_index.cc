#include "exchange/ring/key_index.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace lw::exchange {
namespace {

constexpr u32 kMagic = 0x5844494Bu;  // "KIDX"
constexpr u32 kVersion = 1;
constexpr u32 kSlotBits = 10;
constexpr u32 kSlots = 1u << kSlotBits;
constexpr u32 kUnsure = 1;
constexpr int kFollowed = 8;

// The block: a 64-byte head, then 16 bytes a slot, so that an append under the ring lock touches one line:
// the entry readers read (key << 32 | position | unsure), then two words only writers use under the
// lock: the position of the slot's key's last record, and the write position up to which the slot's
// entries are unsure (0: none).
struct Head {
  u32 magic;
  u32 version;
  u32 slots;
  u32 reserved[13];
};
static_assert(sizeof(Head) == 64);
struct Cell {
  u64 entry;
  u32 last;
  u32 taint;
};
static_assert(sizeof(Cell) == 16);
constexpr size_t kBytes = sizeof(Head) + kSlots * sizeof(Cell);

struct Followed {
  std::atomic<const void*> header{nullptr};
  u32 size = 0;
  Cell* cells = nullptr;
};

Followed g_followed[kFollowed];
std::mutex g_attach;

const Followed* Find(const void* header) {
  if (header == nullptr) return nullptr;
  for (const Followed& f : g_followed) {
    if (f.header.load(std::memory_order_acquire) == header) return &f;
  }
  return nullptr;
}

u32 Slot(u32 key) { return (key * 0x9E3779B1u) >> (32 - kSlotBits); }

}  // namespace

size_t KeyIndexBytes() { return kBytes; }

void LayOutKeyIndex(u8* block, size_t bytes) {
  if (block == nullptr || bytes < kBytes) return;
  Head head{};
  head.magic = kMagic;
  head.version = kVersion;
  head.slots = kSlots;
  std::memcpy(block, &head, sizeof head);
}

namespace internal {

bool KeyIndexLooksSound(const u8* block, size_t bytes) {
  if (block == nullptr || bytes < kBytes || reinterpret_cast<uintptr_t>(block) % 8 != 0) return false;
  Head head;
  std::memcpy(&head, block, sizeof head);
  return head.magic == kMagic && head.version == kVersion && head.slots == kSlots;
}

void NoteKeyedAppend(const void* ring_header, u32 key, u32 pos, u32 write_pos) {
  const Followed* f = key != 0 ? Find(ring_header) : nullptr;
  if (f == nullptr) return;
  Cell& c = f->cells[Slot(key)];
  const u64 entry = __atomic_load_n(&c.entry, __ATOMIC_RELAXED);
  const u32 last = __atomic_load_n(&c.last, __ATOMIC_RELAXED);
  u32 taint = __atomic_load_n(&c.taint, __ATOMIC_RELAXED);
  // Whether the slot's key may still have records in the ring: its last one has not left the window.
  const bool occupied = entry != 0 && write_pos - last <= f->size;
  if (occupied && static_cast<u32>(entry >> 32) == key) {
    __atomic_store_n(&c.last, pos, __ATOMIC_RELAXED);
    return;
  }
  if (taint != 0 && static_cast<i32>(taint - write_pos) <= 0) taint = 0;  // those records have left
  if (occupied) {
    // Taken from another key whose records may lie anywhere behind: until every record appended so far
    // has left the ring, no entry of this slot tells a reader that nothing of its key lies behind it.
    taint = (write_pos + f->size) | 1u;
  }
  __atomic_store_n(&c.taint, taint, __ATOMIC_RELAXED);
  __atomic_store_n(&c.last, pos, __ATOMIC_RELAXED);
  const u64 unsure = taint != 0 ? kUnsure : 0;
  __atomic_store_n(&c.entry, static_cast<u64>(key) << 32 | (pos & ~3u) | unsure, __ATOMIC_RELEASE);
}

}  // namespace internal

namespace testing {

u32 KeyIndexSlot(u32 key) { return Slot(key); }

}  // namespace testing

bool AttachKeyIndex(const void* ring_header, u32 ring_size, u8* block, size_t bytes) {
  if (ring_header == nullptr || ring_size == 0 || !internal::KeyIndexLooksSound(block, bytes)) return false;
  std::lock_guard<std::mutex> hold(g_attach);
  Followed* free_one = nullptr;
  for (Followed& f : g_followed) {
    const void* h = f.header.load(std::memory_order_relaxed);
    if (h == ring_header) return false;  // followed already (with another block)
    if (h == nullptr && free_one == nullptr) free_one = &f;
  }
  if (free_one == nullptr) return false;
  free_one->size = ring_size;
  free_one->cells = reinterpret_cast<Cell*>(block + sizeof(Head));
  free_one->header.store(ring_header, std::memory_order_release);
  return true;
}

void DetachKeyIndex(const void* ring_header) {
  std::lock_guard<std::mutex> hold(g_attach);
  for (Followed& f : g_followed) {
    if (f.header.load(std::memory_order_relaxed) == ring_header) f.header.store(nullptr, std::memory_order_release);
  }
}

bool KeyedRecordAhead(const void* ring_header, u32 key, u32 cursor, u32 write_pos, u32* pos) {
  const Followed* f = key != 0 && pos != nullptr ? Find(ring_header) : nullptr;
  if (f == nullptr) return false;
  const u64 entry = __atomic_load_n(&f->cells[Slot(key)].entry, __ATOMIC_ACQUIRE);
  if (static_cast<u32>(entry >> 32) != key || (entry & kUnsure) != 0) return false;
  const u32 p = static_cast<u32>(entry) & ~3u;
  // Ahead of the cursor, before the write position, inside the live window.
  const u32 ahead = p - cursor;
  const u32 behind = write_pos - p;
  if (ahead == 0 || ahead >= write_pos - cursor || behind == 0 || behind > f->size) return false;
  *pos = p;
  return true;
}

}  // namespace lw::exchange
