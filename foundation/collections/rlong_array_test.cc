#include "foundation/collections/rlong_array.h"

#include <gtest/gtest.h>

using namespace lw::foundation;

namespace {

TEST(RLongArrayTest, IndexesAcrossBlocks) {
  RLongArray a;
  for (i32 i = 0; i < 513; ++i) a.Add(i * 3);
  EXPECT_EQ(a.GetCount(), 513);
  EXPECT_EQ(a.GetAt(511), 511 * 3);
  EXPECT_EQ(a.GetAt(512), 512 * 3);  // the first value of the second block
  EXPECT_EQ(a.GetAt(513), 0);
  EXPECT_EQ(a.GetAt(-1), 0);
  a.SetAt(512, 7);
  a.SetAt(513, 9);  // beyond the used values: nothing
  EXPECT_EQ(a.GetAt(512), 7);
  EXPECT_EQ(a.GetCount(), 513);
  EXPECT_EQ(a.Contains(7), 1);
  EXPECT_EQ(a.Contains(-5), 0);

  a.RemoveAll();
  EXPECT_EQ(a.GetCount(), 0);
  EXPECT_EQ(a.GetAt(0), 0);
  a.Add(42);
  EXPECT_EQ(a.GetAt(0), 42);
  EXPECT_EQ(a.GetCount(), 1);
}

TEST(RLongArrayTest, SetAtGrowZeroFills) {
  RLongArray a;
  a.SetAtGrow(1000, 5);
  EXPECT_EQ(a.GetCount(), 1001);
  EXPECT_EQ(a.GetAt(1000), 5);
  for (i32 i = 0; i < 1000; ++i) ASSERT_EQ(a.GetAt(i), 0) << i;
  a.SetAtGrow(3, 8);  // inside the used values: no growth
  EXPECT_EQ(a.GetCount(), 1001);
  a.SetAtGrow(-1, 8);
  EXPECT_EQ(a.GetCount(), 1001);
  a.Add(6);  // appends after the grown end
  EXPECT_EQ(a.GetAt(1001), 6);
}

TEST(RLongArrayTest, SixtyFourBitValuesCompareWhole) {
  RLong64Array a;
  a.Add(i64{1} << 40);
  EXPECT_EQ(a.Contains(i64{1} << 40), 1);
  EXPECT_EQ(a.Contains(0), 0);  // the low halves agree, the high halves do not
  EXPECT_EQ(a.GetAt(0), i64{1} << 40);
}

}  // namespace
