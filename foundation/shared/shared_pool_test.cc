/*
 * Checks pool choice, fallback, frame layout and damage reports of the shared pool. The fixture
 * swaps in a report writer that only counts, and each test begins without pool storage, so
 * requests go to the heap until GiveFullAreas is called. Expected positions are computed from the
 * thread id in the same way as the allocator does it.
 */
#include "foundation/shared/shared_pool.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/system/pre_crash_report.h"
#include "foundation/testing/foundation_test_access.h"
#include "platform/thread_id.h"

using namespace lw::foundation;

namespace {

int g_reports = 0;
void CountReport(const char*, const void*, i32, const void*, i32) { ++g_reports; }

class ShmMemPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports = 0;
    previous_ = SetPreCrashReportWriter(&CountReport);
  }
  // Gives every pool a storage area that covers its whole bitmap.
  void GiveFullAreas() {
    for (i32 i = 0; i < ShmMemPool::kPools; ++i) {
      // One bitmap bit stands for one block, hence the factor 8: pool 0 gets 32 x 1024 x 8 =
      // 262144 bytes.
      area_[i].assign(static_cast<size_t>(ShmMemPool::kBlockBytes[i]) * ShmMemPool::kBitmapBytes[i] * 8, 0);
      ShmMemPool::SetStorage(i, area_[i].data(), area_[i].data() + area_[i].size());
    }
  }
  bool In(i32 pool, const void* p) const {
    auto* b = static_cast<const u8*>(p);
    return b >= area_[pool].data() && b < area_[pool].data() + area_[pool].size();
  }
  std::vector<u8> area_[ShmMemPool::kPools];

  // The pools outlive the fixture, so their storage must be taken away before area_ is destroyed;
  // otherwise a later test would get blocks in freed memory.
  void TearDown() override {
    for (i32 i = 0; i < ShmMemPool::kPools; ++i) ShmMemPool::SetStorage(i, nullptr, nullptr);
    SetPreCrashReportWriter(previous_);
  }
  static void CheckFrame(const void* p, u32 framed) {
    const u8* block = static_cast<const u8*>(p) - 8;
    u32 size, guard;
    std::memcpy(&size, block, 4);
    std::memcpy(&guard, block + 4, 4);
    EXPECT_EQ(framed, size);
    EXPECT_EQ(0xAAAAAAAAu, guard);
    EXPECT_EQ(0, std::memcmp(block + framed - 4, "QQQQ", 4));
  }
  PreCrashReportFn previous_ = nullptr;
};

TEST_F(ShmMemPoolTest, RequestsGoToTheSmallestPoolThatFitsOrTheHeap) {
  GiveFullAreas();
  auto in = [&](i32 pool, const void* p) { return In(pool, p); };
  void* a = ShmMemPool::Alloc(20);   // 32 framed
  void* b = ShmMemPool::Alloc(21);   // 33 framed
  void* c = ShmMemPool::Alloc(245);  // 257 framed: heap
  EXPECT_TRUE(in(0, a));
  EXPECT_TRUE(in(1, b));
  for (i32 i = 0; i < ShmMemPool::kPools; ++i) EXPECT_FALSE(in(i, c));
  CheckFrame(a, 32);
  CheckFrame(b, 33);
  CheckFrame(c, 257);
  const u8* heap_bytes = static_cast<const u8*>(c);
  EXPECT_EQ('Q', heap_bytes[0]);  // the heap frame is filled with 'Q'
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 8);

  // Stepping back over the 8-byte head gives the block's address; its distance from the area's
  // start in 32-byte blocks is the bitmap index.
  const auto index = static_cast<u32>((static_cast<u8*>(a) - 8 - area_[0].data()) / 32);
  EXPECT_TRUE(lw::foundation::testing::SharedPoolBlockInUse(0, index));
  ShmMemPool::Free(a);
  EXPECT_FALSE(lw::foundation::testing::SharedPoolBlockInUse(0, index));
  ShmMemPool::Free(b);
  ShmMemPool::Free(c);
  ShmMemPool::Free(nullptr);
  EXPECT_EQ(0, g_reports);
}

TEST_F(ShmMemPoolTest, FullOrMissingPoolsFallBackAndSizesAreChecked) {
  void* without_storage = ShmMemPool::Alloc(4);  // no area given: heap
  CheckFrame(without_storage, 16);
  ShmMemPool::Free(without_storage);

  // Pool 1 is searched from the byte given by the thread id to its end, without wrapping around;
  // once that part is full, requests move on to pool 2.
  GiveFullAreas();
  const u32 start_byte = plat::CurrentThreadId() % 512;
  std::vector<void*> taken;
  // Ends with the first block outside pool 0, which is therefore the last element of taken.
  for (;;) {
    void* p = ShmMemPool::Alloc(10);
    taken.push_back(p);
    if (!In(0, p)) break;
  }
  // With a start byte of 100, (1024 - 100) x 8 = 7392 blocks come from pool 0; the one subtracted
  // is the block that fell through to pool 1.
  EXPECT_EQ((1024 - start_byte) * 8, taken.size() - 1);
  EXPECT_TRUE(In(1, taken.back()));
  EXPECT_EQ(area_[0].data() + start_byte * 8 * 32 + 8, taken.front());
  for (void* p : taken) ShmMemPool::Free(p);
  EXPECT_FALSE(lw::foundation::testing::SharedPoolBlockInUse(0, start_byte * 8));

  EXPECT_EQ(nullptr, ShmMemPool::Alloc(-1));
  // One more than the largest size accepted. It is refused before the heap is asked, so no report
  // is counted.
  EXPECT_EQ(nullptr, ShmMemPool::Alloc(INT32_MAX - 11));
  EXPECT_EQ(0, g_reports);
}

TEST_F(ShmMemPoolTest, DamagedFramesAreReported) {
  auto* p = static_cast<u8*>(ShmMemPool::Alloc(8));
  // The framed size is 20, so p[8] is block byte 16, the first of the trailer. The block is freed
  // despite the report and must not be touched again.
  p[8] = 'x';  // overruns into the trailer
  ShmMemPool::Free(p);
  EXPECT_EQ(1, g_reports);

  auto* q = static_cast<u8*>(ShmMemPool::Alloc(8));
  // This is block byte 7, the high byte of the little-endian guard word. Free returns before
  // releasing the block, so q stays valid and can be repaired and freed below.
  q[-1] = 0;  // damaged guard word: not freed, reported
  ShmMemPool::Free(q);
  EXPECT_EQ(2, g_reports);
  q[-1] = 0xAA;
  ShmMemPool::Free(q);
  EXPECT_EQ(2, g_reports);
}

}  // namespace
