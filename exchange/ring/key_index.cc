#include "exchange/ring/key_index.h"

#include <cstring>

namespace lw::exchange {
namespace {

// The block's layout as members that kept the index laid it out: a 64-byte head ("KIDX", version 1, the
// slot count), then 16 bytes for each of 1,024 slots.
constexpr u32 kMagic = 0x5844494Bu;
constexpr u32 kVersion = 1;
constexpr u32 kSlots = 1024;
constexpr size_t kHeadBytes = 64;
constexpr size_t kBytes = kHeadBytes + kSlots * 16;

}  // namespace

size_t KeyIndexBytes() { return kBytes; }

void LayOutKeyIndex(u8* block, size_t bytes) {
  if (block == nullptr || bytes < kBytes) return;
  const u32 head[kHeadBytes / 4] = {kMagic, kVersion, kSlots};
  std::memcpy(block, head, sizeof head);
}

// No ring is followed: a reader reads the ring record by record, which is what every member can do.
bool AttachKeyIndex(const void*, u32, u8*, size_t) { return false; }

void DetachKeyIndex(const void*) {}

bool KeyedRecordAhead(const void*, u32, u32, u32, u32*) { return false; }

}  // namespace lw::exchange
