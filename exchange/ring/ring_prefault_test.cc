// The ring's first-write table (ring_prefault.h) against the address reuse of a process: a ring mapped
// where another was unmapped gets its first writes paid afresh.
#include "exchange/ring/ring_prefault.h"

#include <gtest/gtest.h>

#include <vector>

#include "exchange/ring/ring_buffer.h"
#include "exchange/testing/exchange_test_access.h"
#include "platform/shared_memory.h"

namespace lw::exchange {
namespace {

TEST(RingFirstWrites, ARingMappedWhereAnotherWasUnmappedIsPaidAfresh) {
  constexpr u32 kSize = 1u << 20;  // large enough for the table to follow it
  const size_t bytes = sizeof(RingHeader) + kSize;
  const std::vector<u8> body(40000, 7);
  u8* first_at = nullptr;
  u64 paid[2] = {};
  for (int round = 0; round < 2; ++round) {
    plat::SharedMemory view;
    ASSERT_TRUE(plat::SharedMemory::CreateAnonymous(bytes, &view).ok());
    // The second view of the same size takes the address the first one left.
    if (round == 0) first_at = view.data();
    ASSERT_EQ(view.data(), first_at) << "the second ring was mapped elsewhere";
    auto* header = reinterpret_cast<RingHeader*>(view.data());
    Ring::Init(header, view.data() + sizeof(RingHeader), kSize);
    Ring ring(header, nullptr, view.data(), view.data() + bytes);
    ASSERT_TRUE(ring.valid());
    const u64 before = testing::RingFirstWritesPaid();
    u32 at = 0;
    ASSERT_EQ(ring.Append(body.data(), static_cast<u32>(body.size()), 0, &at), 1);
    paid[round] = testing::RingFirstWritesPaid() - before;
    // A lap of the ring, so that the table has entered all of it and its entry no longer enters pages:
    // the ring mapped next must still not be taken for this one.
    for (u32 written = 0; written < 2 * kSize; written += static_cast<u32>(body.size())) {
      ASSERT_EQ(ring.Append(body.data(), static_cast<u32>(body.size()), 0, &at), 1);
    }
    view.Close();
  }
  EXPECT_GT(paid[0], 0u);
  EXPECT_EQ(paid[1], paid[0]) << "the second ring inherited the first one's pages";
}

}  // namespace
}  // namespace lw::exchange
