/*
 * Checks where a pair keeps its value on both sides of the 100-character limit, and that the value
 * reads back the same from either place. The length of long_value shows which store is in use,
 * since it is 0 while the value is inline.
 */
#include "foundation/values/rstring_pairs.h"
#include "foundation/values/value_test_util.h"

#include <gtest/gtest.h>

#include <string>

using namespace lw::foundation;

namespace {

using valuetest::Str;

TEST(RStringPairsTest, InlineBelowOneHundred) {
  struct Case {
    size_t length;
    bool long_form;
  } cases[] = {{0, false}, {99, false}, {100, true}, {250, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    RStringPairs p;
    std::string text(c.length, 'v');
    p.SetValue(text.c_str());
    EXPECT_EQ(p.value_length, static_cast<i32>(c.length));
    EXPECT_EQ(p.long_value.GetLength(), c.long_form ? static_cast<i32>(c.length) : 0);
    EXPECT_EQ(Str(p.GetValue()), text);
    p.SetValue(RString(text.c_str()));
    EXPECT_EQ(Str(p.GetValue()), text);
  }
}

TEST(RStringPairsTest, AppendMovesIntoTheLongValue) {
  RStringPairs p;
  std::string first(50, 'a'), second(60, 'b');
  p.SetValue(first.c_str());
  // 50 + 60 = 110 crosses the limit, so the 50 inline bytes move into long_value before the 60 are
  // appended; the next append takes 2 of its 3 bytes.
  p.AppendValue(second.c_str(), -1);
  EXPECT_EQ(p.value_length, 110);
  EXPECT_EQ(Str(p.long_value), first + second);
  p.AppendValue("xyz", 2);
  EXPECT_EQ(Str(p.GetValue()), first + second + "xy");

  RStringPairs q;
  q.AppendValue("ab", -1);
  q.AppendValue("cd", 2);
  EXPECT_EQ(Str(q.GetValue()), "abcd");
  EXPECT_EQ(q.long_value.GetLength(), 0);
}

TEST(RStringPairsTest, LongValueSharesAndShortValueReplacesIt) {
  RStringPairs p;
  RString big(std::string(120, 'x').c_str());
  p.SetValue(big);
  EXPECT_EQ(p.long_value.GetData(), big.GetData());  // the block is shared, not copied
  p.SetValue("short");
  EXPECT_EQ(Str(p.GetValue()), "short");
  EXPECT_EQ(p.long_value.GetLength(), 0);
}

TEST(RStringPairsTest, NameIsTruncated) {
  RStringPairs p;
  std::string name(150, 'n');
  p.SetName(name.c_str());
  // The 100-byte array holds 99 of the 150 characters and the NUL.
  EXPECT_EQ(std::string(p.name), name.substr(0, 99));
  p.SetName(nullptr);
  EXPECT_STREQ(p.name, "");
}

}  // namespace
