// Wildcard matching (against the C library's fnmatch on the '*'/'?' subset), value comparison and the
// count of matching field occurrences.
#include "data/compare/field_compare.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "records/client/qorn_lib_client.h"

namespace lw::data {
namespace {

using foundation::FieldValue;

// The edge cases are a '*' that takes nothing ("a*c" on "ac"), a '?' that must take one character,
// brackets that are plain characters, and a null pattern that acts as an empty one.
TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    i32 expected;
  } cases[] = {
      {"*", "", 1},      {"*", "anything", 1}, {"a?c", "abc", 1},  {"a?c", "ac", 0},    {"a*c", "ac", 1},
      {"a*c", "abc", 1}, {"a*c", "abbbc", 1},  {"a*c", "abd", 0},  {"", "", 1},        {"", "a", 0},
      {"AB", "ab", 0},   {"AB", "AB", 1},      {"**", "", 1},      {"?", "", 0},       {"*a*b", "xaxxb", 1},
      {"*a*b", "xaxxc", 0}, {"a*b*c", "abbbbc", 1}, {"*?", "", 0}, {"a[b]", "a[b]", 1}, {nullptr, "", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.expected) << (c.pattern ? c.pattern : "(null)") << " " << c.text;
  }
  // The text has no 'b', so every placement of the stars fails; a matcher that tried them all over
  // 10000 characters would hardly finish.
  EXPECT_EQ(WildcardMatch("*a*a*a*a*b", std::string(10000, 'a').c_str()), 0);
}

TEST(WildcardMatch, AgreesWithFnmatchOnStarAndQuestion) {
  // The fixed seed gives the same cases on each run, so a failure can be reproduced.
  std::mt19937 random(12345);
  const char patternAlphabet[] = {'a', 'b', '*', '?'};
  // 'c' is absent from the pattern alphabet, so only a wildcard can cover it.
  const char textAlphabet[] = {'a', 'b', 'c'};
  for (int i = 0; i < 100000; ++i) {
    std::string pattern(random() % 8, ' ');
    for (char& c : pattern) c = patternAlphabet[random() % 4];
    std::string text(random() % 10, ' ');
    for (char& c : text) c = textAlphabet[random() % 3];
    const int expected = fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0 ? 1 : 0;
    ASSERT_EQ(WildcardMatch(pattern.c_str(), text.c_str()), expected) << "'" << pattern << "' '" << text << "'";
  }
}

FieldValue Text(const char* s) {
  FieldValue v;
  v.SetString(s);
  return v;
}

// The first two rows swap the same operands: empty bytes equal null, but null does not equal empty
// bytes, so argument order matters. "abc" and "a*c" are equal only with the wildcard bit,
// whichever side holds the pattern, and that bit also turns their not-equal result from 1 to 0.
TEST(CompareValues, Table) {
  FieldValue emptyBytes;
  emptyBytes.SetBytes("", 0);
  FieldValue null;
  null.SetNull();
  FieldValue five;
  five.SetLong(5);
  const FieldValue abc = Text("abc");
  const FieldValue pattern = Text("a*c");
  const FieldValue other = Text("xyz");
  const i32 wild = static_cast<i32>(kCompareWildcards);
  struct Case {
    const FieldValue* a;
    i32 mode;
    const FieldValue* b;
    i32 expected;
  } cases[] = {
      {&emptyBytes, 0, &null, 1},
      {&null, 0, &emptyBytes, 0},
      {&abc, 0, &pattern, 0},
      {&abc, wild, &pattern, 1},
      {&pattern, wild, &abc, 1},
      {&abc, wild | 5, &pattern, 0},
      {&abc, wild | 5, &other, 1},
      {&abc, 5, &pattern, 1},
      {&five, wild | 5, &abc, 1},
      {&five, 5, &five, 0},
      {&five, 0, &five, 1},
      {&abc, 3, &abc, -1},
      {&abc, wild | 3, &abc, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareValues(c.a, c.mode, c.b), c.expected) << c.mode;
  }
  // Long texts compare whole, not on a prefix.
  std::string a(5000, 'x');
  std::string b = a;
  // The texts differ only at index 4500 and hold no '*' or '?', so the wildcard mode must find the
  // difference too.
  b[4500] = 'y';
  const FieldValue longA = Text(a.c_str());
  const FieldValue longB = Text(b.c_str());
  EXPECT_EQ(CompareValues(&longA, 0, &longB), 0);
  EXPECT_EQ(CompareValues(&longA, wild, &longB), 0);
  EXPECT_EQ(CompareValues(&longA, 5, &longB), 1);
}

TEST(CountFieldMatches, Counts) {
  records::QornLibClient a;
  a.StartRecord("RECA");
  a.AddCString(3, "apple");
  a.AddCString(3, "pear");
  a.AddCString(3, "plum");
  records::QornLibClient b;
  b.StartRecord("RECB");
  b.AddCString(4, "p*");
  b.AddCString(4, "apple");
  records::QornLibClient none;
  none.StartRecord("RECC");
  none.AddCString(9, "apple");

  // Only "apple" has an exact equal, as "p*" is an ordinary text without the wildcard bit.
  EXPECT_EQ(CountFieldMatches(&a, 3, 0, &b, 4), 1);
  // "p*" now takes "pear" and "plum", and "apple" still equals "apple".
  EXPECT_EQ(CountFieldMatches(&a, 3, static_cast<i32>(kCompareWildcards), &b, 4), 3);
  // All three differ from the literal "p*"; "apple" counts although b also holds its equal.
  EXPECT_EQ(CountFieldMatches(&a, 3, 5, &b, 4), 3);
  EXPECT_EQ(CountFieldMatches(&a, 3, 0, &none, 4), 0) << "B lacks the field";
  // Here the first request lacks the field, so the outer loop ends at once.
  EXPECT_EQ(CountFieldMatches(&none, 3, 0, &b, 4), 0);
  // An unsupported operation is reported, not counted as every occurrence matching.
  EXPECT_EQ(CountFieldMatches(&a, 3, 3, &b, 4), -1);
  // The absent field 4 must not turn the error into a count of 0.
  EXPECT_EQ(CountFieldMatches(&a, 3, 3, &none, 4), -1);
}

}  // namespace
}  // namespace lw::data
