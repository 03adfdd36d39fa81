// Runs every ring operation over a ring image of any bytes (header and data area as another process
// could have left them): nothing may read or write outside the image or loop for ever. Shared by the
// fuzz entry and the mutation test.
#pragma once

#include <cstdio>
#include <cstring>
#include <vector>

#include "exchange/ring/ring_buffer.h"

namespace lw::exchange::testing {

constexpr size_t kFuzzDataBytes = 256;

inline void RingImageOneInput(const u8* bytes, size_t n) {
  // The mapping is exactly header + 256 bytes; the header may claim any size or data offset.
  std::vector<u8> image(sizeof(RingHeader) + kFuzzDataBytes, 0);
  std::memcpy(image.data(), bytes, n < image.size() ? n : image.size());
  auto* header = reinterpret_cast<RingHeader*>(image.data());
  // A lock word naming a live thread would rightly make every locked operation wait.
  header->lock_word[0] = header->lock_word[1] = 0;
  const u8* begin = image.data();
  const u8* end = begin + image.size();
  Ring ring(header, nullptr, begin, end);
  if (!ring.valid()) return;

  std::vector<u8> out;
  const u32 wp = ring.WritePos();
  for (u32 back : {0u, 4u, 44u, 128u, 252u, 256u}) {
    u32 cursor = wp - back;
    for (int i = 0; i < 16; ++i) {
      const i32 r = ring.ReadNext(&cursor, &out, i % 2 ? 7u : 0u);
      if (r != kReadDelivered && r != kReadOtherKey) break;
    }
    ring.ReadAt(wp - back, &out);
    ring.SwapTag(wp - back, TagWord("QERQ"), TagWord("QERS"), true);
    ring.Requeue(wp - back);
    Ring::RecordInfo info;
    ring.ReadInfoAt(wp - back, &info);
    ring.PeekInfoAt(wp - back, &info);
    ring.SwapTagFromAny(wp - back, {TagWord("QERS"), TagWord("QERQ")}, TagWord("QERD"));
    ring.ReleaseIfWriterDead(wp - back);
  }
  u32 cursor = ring.OldestReadable();
  ring.ReadNext(&cursor, &out, 0);
  ring.Collect(0, false, [](u32, const std::vector<u8>&) {});
  ring.ReadRecent(64, [](u32, const std::vector<u8>&) {});
  ring.RepairComplete();
  if (FILE* sink = fopen("/dev/null", "w")) {
    ring.Dump(sink);
    fclose(sink);
  }
  const u8 body[] = {'Q', 'E', 'R', 'Q', 1, 2, 3};
  ring.Append(body, sizeof(body), 0, nullptr);
  cursor = ring.OldestReadable();
  for (int i = 0; i < 16 && ring.ReadNext(&cursor, &out, 0) == kReadDelivered; ++i) {
  }
}

}  // namespace lw::exchange::testing
