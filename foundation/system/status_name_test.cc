/*
 * Checks the names by code and by record, and both outcomes of the swap.
 */
#include "foundation/system/status_name.h"

#include <gtest/gtest.h>

using namespace lw::foundation;

namespace {

TEST(StatusNameTest, Names) {
  const char* names[] = {"Unknown", "Active", "Test", "Under Development", "Retired", "Other", "Other"};
  for (u32 s = 0; s < 6; ++s) EXPECT_STREQ(StatusNameOf(s), names[s]) << s;
  u32 record[4] = {9, 9, 9, 7};
  // Only the fourth word counts: the nines are ignored, and 7 falls to the default name.
  EXPECT_STREQ(StatusName(record), "Other");
  record[3] = 3;
  EXPECT_STREQ(StatusName(record), "Under Development");
}

TEST(CompareExchange32Test, SwapsOnlyOnMatch) {
  i32 word = 5;
  EXPECT_EQ(CompareExchange32(&word, 9, 4), 5);
  EXPECT_EQ(word, 5);
  EXPECT_EQ(CompareExchange32(&word, 9, 5), 5);
  EXPECT_EQ(word, 9);
}

}  // namespace
