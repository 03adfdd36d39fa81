/*
 * Exercises RString from the outside: block sharing and the split on change, growth, comparison,
 * searching, number conversion, formatting, and loading from streams and field values. Sharing is
 * observed through GetData(), which returns the same pointer for two strings on one block, while
 * text is compared as a std::string through Str. Several tests run a sequence of changes on one
 * string, so a later expectation depends on the steps before it. The tables of cases start each
 * case from fresh strings.
 */
#include "foundation/values/rstring.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/shared/jovp_index.h"
#include "gtest/gtest.h"
#include "foundation/values/value_test_util.h"

using namespace lw::foundation;

namespace {

using valuetest::Str;

TEST(RStringTest, EmptyTextHasNoBlockAndGivesEmptyCString) {
  RString a("");
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_STREQ(a.GetText(), "");
  // A null pointer wins over a positive count, so the 5 is not used to read anything.
  RString b(nullptr, 5);
  EXPECT_EQ(b.GetData(), nullptr);
  RString c("abc", 0);
  EXPECT_EQ(c.GetData(), nullptr);
}

TEST(RStringTest, CopySharesBlockUntilOneSideChanges) {
  struct Case {
    const char* name;
    std::function<void(RString&)> mutate;
    const char* expected;
  };
  const Case cases[] = {
      {"Append", [](RString& s) { s.Append("xyz"); }, "  Hello Worldxyz"},
      {"TrimLeft", [](RString& s) { s.TrimLeft(); }, "Hello World"},
      {"MakeLower", [](RString& s) { s.MakeLower(); }, "  hello world"},
      {"MakeUpper", [](RString& s) { s.MakeUpper(); }, "  HELLO WORLD"},
      {"MakeReverse", [](RString& s) { s.MakeReverse(); }, "dlroW olleH  "},
      {"Format", [](RString& s) { s.Format("%d", 42); }, "42"},
      {"DropRight", [](RString& s) { s.DropRight(6); }, "  Hello"},
      {"Empty", [](RString& s) { s.Empty(); }, ""},
      {"Prepend", [](RString& s) { s.Prepend(">", -1); }, ">  Hello World"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each change runs once on the original and once on the copy, since either sharer must be able
    // to split off without touching the other.
    for (int which = 0; which < 2; ++which) {
      RString s1("  Hello World");
      RString s2 = s1;
      EXPECT_EQ(s1.GetData(), s2.GetData());
      RString& changed = which == 0 ? s1 : s2;
      RString& kept = which == 0 ? s2 : s1;
      c.mutate(changed);
      EXPECT_EQ(Str(changed), c.expected);
      EXPECT_EQ(Str(kept), "  Hello World");
      // The kept side must also still have its terminator, which a change that wrote into the
      // shared block could have overwritten.
      EXPECT_EQ(kept.GetText()[kept.GetLength()], '\0');
    }
  }
}

TEST(RStringTest, TwoThreadsMutateTheirOwnCopiesOfOneBlock) {
  RString shared("shared text block");
  std::vector<std::thread> threads;
  std::string results[4];
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        RString mine = shared;
        // This second copy shares its block with mine, so the append and the upper-casing below
        // must split mine off and leave again with the old text.
        RString again = mine;
        mine.Append("!", 1);
        mine.MakeUpper();
        // Each thread writes just its own element, and the main thread reads the results after the
        // joins, so the array needs no lock.
        if (i == 1999) results[t] = Str(mine) + "|" + Str(again);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "SHARED TEXT BLOCK!|shared text block");
  EXPECT_EQ(Str(shared), "shared text block");
}

TEST(RStringTest, StringLockIsPublishedInTheSlotTable) {
  RString a("x");
  // The copy has to come before the slot is read, because the test relies on the lock having been
  // used by then.
  RString b = a;  // takes the lock
  const uintptr_t slot = JovpIndex::GetSlot(JovpIndex::kSlotStringLock);
  if (JovpIndex::View() == nullptr) GTEST_SKIP() << "no slot table in this environment";
  ASSERT_NE(slot, 0u);
  u32 marker;
  // Copying the bytes out reads the marker at the slot's address without treating the lock there
  // as a u32 object.
  std::memcpy(&marker, reinterpret_cast<const void*>(slot), sizeof marker);
  EXPECT_EQ(marker, 1u);
}

TEST(RStringTest, GrowthPolicy) {
  RString s("0123456789");
  // 10 bytes of text plus the default reserve of 100.
  EXPECT_EQ(s.GetCapacity(), 110);
  s.Append(std::string(5, 'a').c_str());
  EXPECT_EQ(s.GetCapacity(), 110);  // in place

  RString big("0123456789");
  big.Append(std::string(200, 'b').c_str());
  // The new block is sized with the old reserve, 210 + 100 = 310; the changed reserve checked next
  // can count only for later growth.
  EXPECT_EQ(big.GetCapacity(), 310);
  EXPECT_EQ(big.GetReserve(), 1103);

  RString mid("0123456789");
  mid.Append(std::string(150, 'c').c_str());
  EXPECT_EQ(mid.GetCapacity(), 260);
  EXPECT_EQ(mid.GetReserve(), 5000);

  RString zero;
  zero.SetReserve(0);
  zero.Assign("0123456789", 10);
  EXPECT_EQ(zero.GetCapacity(), 10);
  zero.Append("x");
  // The block was exactly full at 10, so one more byte forces a new one: 11 + 100 = 111.
  EXPECT_EQ(zero.GetCapacity(), 111);  // grew as if the reserve were 100
  EXPECT_EQ(Str(zero), "0123456789x");

  RString edge("0123456789");
  // 10 + 100 = 110 equals the capacity. Growth starts at equality, not one byte later, and gives
  // 110 + 100 = 210.
  edge.Append(std::string(100, 'd').c_str());  // new length == capacity: grows
  EXPECT_EQ(edge.GetCapacity(), 210);
}

TEST(RStringTest, AppendIgnoresNonPositiveCountsAndOwnText) {
  RString s("abc");
  s.Append("zzz", 0);
  s.Append("zzz", -5);
  s.Append(nullptr, 3);
  EXPECT_EQ(Str(s), "abc");
  // Here and below the source bytes lie in the string's own block, so they must survive until they
  // have been copied, even if the block is replaced or its text shifted.
  s.Append(s.GetText(), s.GetLength());
  EXPECT_EQ(Str(s), "abcabc");
  s += s;
  EXPECT_EQ(Str(s), "abcabcabcabc");
  s.Assign(s.GetText() + 3, 3);
  EXPECT_EQ(Str(s), "abc");
  s = s;  // NOLINT: self-assignment
  EXPECT_EQ(Str(s), "abc");
  s.Prepend(nullptr, -1);
  EXPECT_EQ(Str(s), "abc");
  // "ab" goes before "abc" and makes 5 bytes; the capacity check shows that Prepend leaves no
  // spare room.
  s.Prepend(s.GetText(), 2);
  EXPECT_EQ(Str(s), "ababc");
  EXPECT_EQ(s.GetCapacity(), 5);
}

TEST(RStringTest, AppendSpacesAndChars) {
  RString s;
  s.AppendSpaces(37);
  EXPECT_EQ(s.GetLength(), 37);
  EXPECT_EQ(s.CountChar(' '), 37);
  s += 'x';
  s += "yz";
  EXPECT_EQ(s.Right(3), "xyz");
}

TEST(RStringTest, ComparisonRules) {
  RString empty, abc("abc"), ABC("ABC");
  EXPECT_EQ(empty.Compare(""), 0);
  EXPECT_EQ(empty.Compare(nullptr), 0);
  EXPECT_EQ(empty.Compare("a"), 1);
  EXPECT_EQ(abc.Compare(nullptr), 1);
  EXPECT_EQ(abc.Compare("abd"), -1);
  EXPECT_EQ(abc.Compare("abc"), 0);
  // 0xE9 is 233 as an unsigned byte and so sorts after 'a' (97); as a signed char it would be
  // negative and sort before it.
  EXPECT_EQ(RString("\xE9").Compare("a"), 1);  // unsigned bytes
  EXPECT_EQ(empty.CompareNoCase(""), 1);
  EXPECT_EQ(empty.CompareNoCase(nullptr), 0);
  EXPECT_EQ(abc.CompareNoCase(""), 1);
  EXPECT_EQ(abc.CompareNoCase("ABC"), 0);
  EXPECT_EQ(abc.CompareNoCase("ABX", 2), 0);
  EXPECT_EQ(abc.CompareNoCase("X", 0), 0);
  // One empty side gives 1 in both directions, so the sign of Compare is no ordering for sorting
  // lists that may hold empty strings.
  EXPECT_EQ(empty.Compare(abc), 1);
  EXPECT_EQ(abc.Compare(empty), 1);
  EXPECT_EQ(empty.Compare(RString()), 0);
  EXPECT_EQ(abc.Compare(ABC), 1);
  EXPECT_TRUE(abc == "abc");
  EXPECT_TRUE(abc != ABC);
}

TEST(RStringTest, AccessAndSearch) {
  RString s("hello world");
  EXPECT_EQ(s.GetAt(0), 'h');
  EXPECT_EQ(s.GetAt(s.GetLength()), 0);
  EXPECT_EQ(s.GetAt(-1), 0);
  EXPECT_EQ(s.Find("world"), 6);
  EXPECT_EQ(s.Find("xyz"), -1);
  EXPECT_EQ(RString().Find("a"), -1);
  EXPECT_EQ(s.Mid(6), "world");
  // A negative start counts as 0, and a start equal to the length, 11 here, gives an empty string.
  EXPECT_EQ(s.Mid(-3), "hello world");
  EXPECT_TRUE(s.Mid(11).IsEmpty());
  EXPECT_EQ(s.Left(5), "hello");
  EXPECT_TRUE(s.Left(0).IsEmpty());
  EXPECT_EQ(s.Left(99), "hello world");
  EXPECT_EQ(s.Right(5), "world");
  // The span ends at the first byte outside the set, the 'o' at index 4.
  EXPECT_EQ(s.SpanIncluding("leh"), "hell");
  EXPECT_EQ(s.SpanExcluding(" "), "hello");
}

TEST(RStringTest, AsLongIsCachedUntilTheTextChanges) {
  RString s("12abc");
  EXPECT_EQ(s.AsLong(), 12);
  EXPECT_EQ(s.AsLong(), 12);
  s.Append("7");
  EXPECT_EQ(s.AsLong(), 12);
  s = "  -99999999999";
  // The assignment must drop the cached 12; the new number lies below -2147483648 and is held at
  // that limit.
  EXPECT_EQ(s.AsLong(), INT32_MIN);  // clamped like the 32-bit atol
  EXPECT_EQ(RString().AsLong(), 0);
  s.SetLong(-17);
  EXPECT_EQ(Str(s), "-17");
  EXPECT_EQ(s.AsLong(), -17);
  EXPECT_DOUBLE_EQ(RString("2.5e1x").AsDouble(), 25.0);
}

TEST(RStringTest, EmptyAndDropRightKeepTheTextTerminated) {
  RString s("abcdef");
  s.DropRight(2);
  EXPECT_STREQ(s.GetText(), "abcd");
  s.DropRight(99);
  EXPECT_STREQ(s.GetText(), "");
  // Dropping all the text keeps the block, unlike building a string from "", which has none.
  EXPECT_NE(s.GetData(), nullptr);
  RString t("xyz");
  t.Empty();
  t.EnsureTerminated();
  EXPECT_STREQ(t.GetText(), "");
}

TEST(RStringTest, TrimAndCase) {
  RString s(" \t\r\n abc \v\f ");
  s.TrimRight();
  EXPECT_EQ(Str(s), " \t\r\n abc");
  s.TrimLeft();
  EXPECT_EQ(Str(s), "abc");
  RString m("Ab\xC4z");
  m.MakeUpper();
  // 0xC4 is outside ASCII and stays as it is in both directions.
  EXPECT_EQ(Str(m), "AB\xC4Z");
  m.MakeLower();
  EXPECT_EQ(Str(m), "ab\xC4z");
}

TEST(RStringTest, FormatAroundTheStackBufferAndTheCeiling) {
  // Lengths just below, at and above 2048 cover the change from the stack buffer to a larger one.
  for (int n : {0, 1, 2047, 2048, 2049, 100000}) {
    SCOPED_TRACE(n);
    RString s("old");
    s.Format("%s", std::string(static_cast<size_t>(n), 'q').c_str());
    EXPECT_EQ(s.GetLength(), n);
    EXPECT_EQ(s.CountChar('q'), n);
  }
  RString s("kept");
  // The width asks for 3,000,001 bytes, one more than the ceiling.
  s.Format("%3000001d", 1);
  EXPECT_EQ(Str(s), "kept");
  s.Format("%.2f", 1.5);
  EXPECT_EQ(Str(s), "1.50");
  // The result must be complete before the old text is replaced, because the argument points into
  // it.
  s.Format("%s!", s.GetText());  // own text as an argument
  EXPECT_EQ(Str(s), "1.50!");
}

TEST(RStringTest, StreamIsReadFromItsPositionAndRestored) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("header:payload", f);
  // Skips the 7 bytes of "header:". A stream open for update also needs a repositioning call
  // between writing and reading.
  std::fseek(f, 7, SEEK_SET);
  RString s(f);
  EXPECT_EQ(Str(s), "payload");
  RString rest(f);  // at its end now
  EXPECT_TRUE(rest.IsEmpty());
  std::fclose(f);
  EXPECT_TRUE(RString(static_cast<FILE*>(nullptr)).IsEmpty());
}

TEST(RStringTest, BufferForWriteDetaches) {
  RString a("abc");
  RString b = a;
  char* p = b.GetBufferForWrite(10);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789", 10);
  b.ReleaseBuffer(10);
  EXPECT_EQ(Str(b), "0123456789");
  EXPECT_EQ(Str(a), "abc");
}

TEST(RStringTest, AssignValueForms) {
  struct Case {
    const char* name;
    std::function<void(FieldValue&)> set;
    std::string expected;
  };
  const std::string long_text(300, 'L');
  // Money counts ten-thousandths: 10500 is 1.0500 and -5 is -0.0005, while a zero fraction prints
  // as one digit, so 120000 gives 12.0.
  const Case cases[] = {
      {"money -5", [](FieldValue& v) { v.SetMoney(-5); }, "-0.0005"},
      {"money 120000", [](FieldValue& v) { v.SetMoney(120000); }, "12.0"},
      {"money 10500", [](FieldValue& v) { v.SetMoney(10500); }, "1.0500"},
      {"money 0", [](FieldValue& v) { v.SetMoney(0); }, "0.0"},
      {"money -12345", [](FieldValue& v) { v.SetMoney(-12345); }, "-1.2345"},
      {"long", [](FieldValue& v) { v.SetLong(-7); }, "-7"},
      {"long64", [](FieldValue& v) { v.SetLong64(i64{1} << 40); }, "1099511627776"},
      {"double", [](FieldValue& v) { v.SetDouble(1.5); }, "1.500000"},
      {"null", [](FieldValue& v) { v.SetNull(); }, ""},
      {"inline text", [](FieldValue& v) { v.SetString("inline"); }, "inline"},
      {"heap bytes", [&](FieldValue& v) { v.SetBytes(long_text.data(), 300); }, long_text},
      {"empty text", [](FieldValue& v) { v.SetText("", 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldValue v;
    c.set(v);
    // Starting from other text shows that null and empty values clear the string.
    RString s("previous");
    s.AssignValue(v);
    EXPECT_EQ(Str(s), c.expected);
    EXPECT_EQ(Str(RString(v)), c.expected);
  }
}

// Tests that a date structure whose subtype names a byte form still prints as its date: it keeps no
// stored bytes, so reading them would follow a garbage offset.
TEST(RStringTest, AssignValueOfDateWithByteSubtypePrintsTheDate) {
  SystemTime st;
  st.year = 2024;
  st.month = 3;
  st.day = 9;
  st.hour = 8;
  st.minute = 5;
  for (i32 subtype : {kFvsOleDate, kFvsBinary}) {
    SCOPED_TRACE(subtype);
    FieldValue v;
    v.SetSystemTime(st);
    v.subtype = subtype;
    FieldValue copy(v);
    char expected[80];
    // The expected text comes from the value's own ToText, so this test fixes no date format.
    i32 n = copy.ToText(expected, sizeof expected);
    ASSERT_GT(n, 0);
    EXPECT_EQ(Str(RString(v)), std::string(expected, n));
  }
}

}  // namespace
