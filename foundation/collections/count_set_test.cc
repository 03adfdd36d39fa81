/*
 * Checks counting, block overflow and the most frequent value, including ties, empty sets and NaN.
 */
#include "foundation/collections/count_set.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace lw::foundation;

namespace {

TEST(RLongCountSetTest, ModeGoesToTheFirstToReachTheHighestCount) {
  RLongCountSet s;
  // Both values end at 2; 7 wins because its entry comes first and only a higher count replaces
  // it.
  for (i32 v : {7, 5, 5, 7}) s.Add(v);
  i32 value = -1;
  EXPECT_EQ(s.GetMode(&value), 2);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(s.GetSize(), 2);
  EXPECT_EQ(s.GetCount(5), 2);
  EXPECT_EQ(s.GetCount(6), 0);
}

TEST(RLongCountSetTest, SecondBlock) {
  RLongCountSet s;
  for (i32 v = 0; v < 600; ++v) s.Add(v);
  // Values 0 to 499 fill the first block, so 550 sits at 550 - 500.
  EXPECT_EQ(s.Add(550), 50);  // the slot within the second block
  i32 value = -1;
  EXPECT_EQ(s.GetMode(&value), 2);
  EXPECT_EQ(value, 550);
  EXPECT_EQ(s.GetSize(), 600);
}

TEST(RLongCountSetTest, EmptySet) {
  RLongCountSet s;
  i32 value = 99;
  EXPECT_EQ(s.GetMode(&value), 0);
  EXPECT_EQ(value, 99);
}

TEST(RDoubleCountSetTest, NaNIsNeverEqual) {
  RDoubleCountSet s;
  s.Add(NAN);
  s.Add(NAN);
  s.Add(1.5);
  s.Add(1.5);
  EXPECT_EQ(s.GetSize(), 3);
  f64 value = 0;
  EXPECT_EQ(s.GetMode(&value), 2);
  EXPECT_EQ(value, 1.5);
}

}  // namespace
