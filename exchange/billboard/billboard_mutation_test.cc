// Member rings and member areas of real records with bytes flipped: every read stays inside the image
// (the sanitizer build checks the accesses) and returns.
#include <gtest/gtest.h>

#include <random>

#include "exchange/billboard/billboard_fuzz_bodies.h"
#include "exchange/ring/ring_records.h"
#include "exchange/ring/ring_test_util.h"

namespace lw::exchange {
namespace {

using namespace billboard;

// Overwrites 1 to 8 bytes at random places. A place may come up twice or receive the value it had,
// so a few results can equal the original.
std::vector<u8> Mutated(const std::vector<u8>& image, std::mt19937& random) {
  std::vector<u8> m = image;
  const int flips = 1 + static_cast<int>(random() % 8);
  for (int f = 0; f < flips; ++f) m[random() % m.size()] = static_cast<u8>(random());
  return m;
}

TEST(BillboardMutation, DamagedMemberRingsAreWalkedSafely) {
  testing::SharedRing shared(testing::kMemberRingFuzzBytes);
  Ring ring = shared.ring();
  // Records 0, 3, 6 and 9 are ENVR, the other eight BBED. Of those eight, 4 and 8 carry state 4
  // (gone), so the walk meets both tags and both states.
  for (u32 i = 0; i < 12; ++i) {
    records::QornLibClient r;
    r.StartRecord(i % 3 == 0 ? "ENVR" : "BBED");
    r.AddCString(kBbedId, ("member " + std::to_string(i)).c_str());
    r.AddLong(kBbedState, i % 4 == 0 ? 4 : 1);
    r.AddLong(kBbedPid, 1000 + i);
    r.AddCString(kBbedDoorbell, "Global\\Zun.Doorbell.1.2");
    r.AddCString(110, "name");
    AppendRecord(ring, r, 0, nullptr);
  }
  const u8* start = reinterpret_cast<u8*>(shared.header());
  // The ring is copied once and every round flips bytes in a fresh copy, so damage does not pile
  // up. The length is exactly what MemberRingOneInput copies in.
  const std::vector<u8> image(start, start + sizeof(RingHeader) + testing::kMemberRingFuzzBytes);
  std::mt19937 random(2026);
  for (int round = 0; round < 10000; ++round) {
    const std::vector<u8> m = Mutated(image, random);
    testing::MemberRingOneInput(m.data(), m.size());
  }
}

TEST(BillboardMutation, DamagedMemberAreasAreReadSafely) {
  // MemberAreaOneInput puts the first 132 bytes at the area's start and the rest from 132, so this
  // image keeps its offsets. The kept record must fit in the 512 bytes after the header words.
  std::vector<u8> image(132 + 512, 0);
  records::QornLibClient kept;
  kept.StartRecord("DATS");
  kept.AddCString(5, "kept");
  const u32 offset = 132;
  const u32 length = static_cast<u32>(kept.GetTxLength());
  // The slot offsets at 1156 lie beyond this image and stay zero, so each of the 8 slots resolves
  // to 3556, one of the addresses probed.
  const u32 count = 8;
  std::memcpy(image.data() + kAreaKeptRecordOffsetAt, &offset, 4);
  std::memcpy(image.data() + kAreaKeptRecordLengthAt, &length, 4);
  std::memcpy(image.data() + kAreaSlotCountAt, &count, 4);
  std::memcpy(image.data() + 132, kept.GetTxBuffer(), length);
  std::mt19937 random(2027);
  for (int round = 0; round < 3000; ++round) {
    const std::vector<u8> m = Mutated(image, random);
    testing::MemberAreaOneInput(m.data(), m.size());
  }
}

}  // namespace
}  // namespace lw::exchange
