// Bodies of the environment pool's fuzz entries, shared with the bounded mutation test: slot lookups,
// stores and name lists over pool images of any header, offset table and slot bytes, and the control
// file's reader over any text. Nothing may read or write outside the image or loop for ever.
#pragma once

#include <cstdio>
#include <cstring>
#include <vector>

#include "exchange/environment/env_pool.h"
#include "exchange/environment/env_pool_layout.h"
#include "exchange/environment/zun_ctl.h"

namespace lw::exchange::testing {

// The image: the whole fixed part, the offset table and three overflow slots (the header may claim
// more). Input: 24 header bytes, then 64 offset-table bytes (numbers 32-47), then the name list of
// slot 5, then the name list of the first overflow slot.
constexpr size_t kPoolFuzzBytes = envpool::kOverflowBase + 3 * envpool::kSlotBytes;

inline void EnvPoolOneInput(const u8* bytes, size_t n) {
  using envpool::kFixedSlotsAt;
  using envpool::kOffsetTableAt;
  using envpool::kOverflowBase;
  using envpool::kSlotBytes;
  using envpool::kSlotFilterFlagsAt;
  using envpool::kSlotNamesAt;
  static std::vector<u8>* image = new std::vector<u8>(kPoolFuzzBytes);
  std::memset(image->data(), 0, image->size());
  u8* base = image->data();
  auto take = [&](u64 at, size_t count) {
    const size_t c = count < n ? count : n;
    std::memcpy(base + at, bytes, c);
    bytes += c;
    n -= c;
  };
  take(0, 24);
  take(kOffsetTableAt + 4 * 32, 64);
  u8* slot5 = base + kFixedSlotsAt + 5 * kSlotBytes;
  const u32 five = 5;
  std::memcpy(slot5, &five, 4);
  take(kFixedSlotsAt + 5 * kSlotBytes + kSlotFilterFlagsAt, 8);
  take(kFixedSlotsAt + 5 * kSlotBytes + kSlotNamesAt, 512);
  take(kOverflowBase + kSlotNamesAt, 512);
  const EnvPoolView pool{base, image->size()};
  for (i32 number : {-1, 0, 1, 5, 31, 32, 33, 40, 47, 48, 100000, 0x7FFFFFFF}) {
    if (u8* slot = internal::FindSlotIn(pool, number)) {
      EnvPoolSlotRef ref(slot);
      (void)ref.LookupName("alpha");
      ref.AddName("beta");
    }
  }
  records::QornLibClient entry;
  entry.StartRecord("ENVR");
  entry.AddLong(101, 33);
  entry.AddLong(111, 64);
  internal::StoreIn(pool, entry);
}

inline void ZunCtlOneInput(const u8* bytes, size_t n) {
  std::vector<u8> copy(bytes, bytes + n);
  FILE* f = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "r");
  if (f == nullptr) return;
  const i32 count = ReadEnvironmentCount(f);
  std::fclose(f);
  if (count < 0 || count > envpool::kMaxCount) __builtin_trap();
}

}  // namespace lw::exchange::testing
