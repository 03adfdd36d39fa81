/*
 * Checks the members of RString that cut pieces off a text, and those that test it against a set,
 * a list or today's weekday. The cutting members change the string they read, so their tables
 * compare both the returned piece and what is left, with a fresh string for each row. A seeded
 * random run also shows that repeated field cutting comes to an end, and the weekday test pins the
 * time zone and the clock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "foundation/values/value_test_util.h"
#include "platform/testing/fake_clock.h"

using namespace lw::foundation;

namespace {

using valuetest::Str;

TEST(TextSplitTest, NextToken) {
  struct Case {
    const char* in;
    const char* token;
    const char* rest;
  } cases[] = {
      {"abc def", "abc", "def"},
      {"abc  def", "abc", " def"},  // only the one separator goes
      {"\"a b\"   c", "a b", "c"},
      {"'x", "x", ""},
      {"solo", "solo", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    RString s(c.in);
    // The call also shortens s, so the remainder is compared only afterwards.
    EXPECT_EQ(Str(s.NextToken()), c.token) << c.in;
    EXPECT_EQ(Str(s), c.rest) << c.in;
  }
}

// The row of four double quotes is an opening quote, a doubled one and a closing one, so the field
// is a single quote character.
TEST(TextSplitTest, NextCsvField) {
  struct Case {
    const char* in;
    const char* field;
    const char* rest;
  } cases[] = {
      {"\"a\"\"b\",,c", "a\"b", "c"},
      {"a, b", "a", " b"},  // unquoted fields are not trimmed
      {"'x' , ,\n y", "x", "y"},
      {"\"open", "open", ""},
      {"a\nb", "a", "b"},
      {"\"\"\"\"", "\"", ""},
  };
  for (const Case& c : cases) {
    RString s(c.in);
    EXPECT_EQ(Str(s.NextCsvField()), c.field) << c.in;
    EXPECT_EQ(Str(s), c.rest) << c.in;
  }
  std::mt19937 rng(5);
  const char alphabet[] = "a,\"' \n";
  for (int i = 0; i < 20000; ++i) {
    std::string t(rng() % 10, ' ');
    for (char& c : t) c = alphabet[rng() % (sizeof alphabet - 1)];
    RString s(t.c_str());
    // Each call on a non-empty string removes at least one byte, so texts of at most nine bytes
    // finish well before the guard reaches 20.
    for (int guard = 0; s.GetLength() > 0; ++guard) {
      ASSERT_LT(guard, 20) << "no progress on " << t;
      s.NextCsvField();
    }
  }
}

// One string and one cursor run through successive calls, so each step starts from the state the
// previous one left.
TEST(TextSplitTest, AssignQuoted) {
  RString s("old");
  const char* text = "'quoted' rest";
  const char* cursor = text;
  s.AssignQuoted(&cursor);
  EXPECT_EQ(Str(s), "quoted");
  EXPECT_STREQ(cursor, " rest");
  s.AssignQuoted(&cursor);  // not at a quote: nothing changes
  EXPECT_EQ(Str(s), "quoted");
  EXPECT_STREQ(cursor, " rest");
  const char* open = "\"no end";
  s.AssignQuoted(&open);
  EXPECT_EQ(Str(s), "no end");
  EXPECT_STREQ(open, "");
  // The cursor now stands on the terminator, which empties the string, unlike the call at a
  // non-quote above.
  s.AssignQuoted(&open);
  EXPECT_EQ(s.GetLength(), 0);
}

TEST(TextSplitTest, Tests) {
  // A lone "-" fails because no digit is left after the sign, and "--1" because only one sign is
  // taken off.
  struct Case {
    const char* text;
    i32 is_integer;
  } cases[] = {{"-12", 1}, {"0", 1}, {"-", 0}, {"", 0}, {"1.5", 0}, {"12a", 0}, {"--1", 0}};
  for (const Case& c : cases) EXPECT_EQ(RString(c.text).IsInteger(), c.is_integer) << c.text;

  // The position in the text decides, not the order of the set: 'l' at 2 comes before 'o' at 4.
  EXPECT_EQ(RString("hello").FindOneOf("lo"), 2);
  EXPECT_EQ(RString("hello").FindOneOf("xyz"), -1);
  EXPECT_EQ(RString("hello").FindOneOf(""), -1);
  EXPECT_EQ(RString("").FindOneOf("h"), -1);

  // One byte more than the limit, so that a write past 40 would overwrite the filler.
  char out[41];
  std::memset(out, 'z', sizeof out);
  EXPECT_EQ(RString("abc").CopyPrefix40(out), 3);
  EXPECT_STREQ(out, "abc");
  std::memset(out, 'z', sizeof out);
  EXPECT_EQ(RString(std::string(45, 'q').c_str()).CopyPrefix40(out), 40);
  EXPECT_EQ(out[40], 'z');  // exactly 40 bytes: no terminator written
}

TEST(TextSplitTest, Lists) {
  RString list("Red,green,,BLUE");
  FieldValue v;
  v.SetString("blue");
  EXPECT_EQ(list.ListContains(v), 1);
  // A prefix of "green" must not count as the item.
  v.SetString("gre");
  EXPECT_EQ(list.ListContains(v), 0);
  v.SetString("");
  EXPECT_EQ(list.ListContains(v), 0);  // an empty value never matches the empty item
  // The number is turned into text before it is compared with the items.
  v.SetLong(7);
  EXPECT_EQ(RString("5,7").ListContains(v), 1);

  EXPECT_EQ(RString("5,7").ListContainsNumber(5, ","), 1);
  EXPECT_EQ(RString("15,7").ListContainsNumber(5, ","), 0);
  EXPECT_EQ(RString("1;-5 9").ListContainsNumber(-5, "; "), 1);
  EXPECT_EQ(RString("5").ListContainsNumber(5, nullptr), 1);
}

TEST(TextSplitTest, TodayFlag) {
  // Fixes the zone so that the expected weekday does not depend on the machine's settings.
  setenv("TZ", "UTC", 1);
  tzset();
  plat::test_support::FakeClock clock;
  clock.SetWallMs(1710498605000);  // Friday 2024-03-15: index 5
  EXPECT_EQ(RString("NNNNNYN").IsTodayFlagged(), 1);
  EXPECT_EQ(RString("NNNNN1N").IsTodayFlagged(), 1);
  EXPECT_EQ(RString("YYYYYNY").IsTodayFlagged(), 0);
  // Five flags cover indexes 0 to 4, and Friday needs index 5.
  EXPECT_EQ(RString("YYYYY").IsTodayFlagged(), 0);  // too short
  clock.AdvanceMs(2 * 86400000ull);  // Sunday: index 0
  EXPECT_EQ(RString("yNNNNNN").IsTodayFlagged(), 1);
}

}  // namespace
