// The owner of what this process knows of mapped rings against the address reuse of a process: a ring
// mapped where another was unmapped starts afresh, and an owner that goes takes only its own rings.
#include "exchange/ring/mapped_rings.h"

#include <gtest/gtest.h>

#include <vector>

#include "exchange/ring/ring_buffer.h"
#include "exchange/testing/exchange_test_access.h"
#include "platform/shared_memory.h"

namespace lw::exchange {
namespace {

constexpr u32 kOwnedRingSize = 1u << 20;  // large enough for its pages to be followed

// A ring in a view of its own, kept by an owner attached for the view's address.
struct OwnedRing {
  plat::SharedMemory view;
  Ring ring{nullptr, nullptr, nullptr, nullptr};

  void Map() {
    const size_t bytes = sizeof(RingHeader) + kOwnedRingSize;
    ASSERT_TRUE(plat::SharedMemory::CreateAnonymous(bytes, &view).ok());
    auto* header = reinterpret_cast<RingHeader*>(view.data());
    Ring::Init(header, view.data() + sizeof(RingHeader), kOwnedRingSize);
    ring = Ring(header, nullptr, view.data(), view.data() + bytes);
    ASSERT_TRUE(ring.valid());
    KeepMappedRings(view.data(), bytes, &ring, 1);
  }
  void Unmap() {
    DropMappedRings(view.data());
    view.Close();
  }
  // First writes paid by appends over two laps of the ring.
  u64 PaidOverTwoLaps() {
    const std::vector<u8> body(40000, 7);
    const u64 before = testing::RingFirstWritesPaid();
    u32 at = 0;
    for (u32 written = 0; written < 2 * kOwnedRingSize; written += static_cast<u32>(body.size())) {
      EXPECT_EQ(ring.Append(body.data(), static_cast<u32>(body.size()), 0, &at), 1);
    }
    return testing::RingFirstWritesPaid() - before;
  }
};

TEST(MappedRings, ARingMappedWhereAnotherWasUnmappedStartsAfresh) {
  u8* first_at = nullptr;
  u64 paid[2] = {};
  for (int round = 0; round < 2; ++round) {
    OwnedRing owned;
    ASSERT_NO_FATAL_FAILURE(owned.Map());
    // The second view of the same size takes the address the first one left.
    if (round == 0) first_at = owned.view.data();
    ASSERT_EQ(owned.view.data(), first_at) << "the second ring was mapped elsewhere";
    paid[round] = owned.PaidOverTwoLaps();
    owned.Unmap();
  }
  EXPECT_EQ(paid[0], kOwnedRingSize / 4096) << "every page is paid once";
  EXPECT_EQ(paid[1], paid[0]) << "the second ring inherited the first one's pages";
}

TEST(MappedRings, UnmappingOneRingKeepsWhatIsKnownOfAnother) {
  OwnedRing kept;
  OwnedRing gone;
  ASSERT_NO_FATAL_FAILURE(kept.Map());
  ASSERT_NO_FATAL_FAILURE(gone.Map());
  EXPECT_GT(kept.PaidOverTwoLaps(), 0u);
  EXPECT_GT(gone.PaidOverTwoLaps(), 0u);
  const u8* gone_at = gone.view.data();
  gone.Unmap();
  EXPECT_EQ(KeptMappedRing(gone_at, 0), nullptr);
  ASSERT_NE(KeptMappedRing(kept.view.data(), 0), nullptr);
  EXPECT_EQ(kept.PaidOverTwoLaps(), 0u) << "the other ring's pages were forgotten";
  kept.Unmap();
}

}  // namespace
}  // namespace lw::exchange
