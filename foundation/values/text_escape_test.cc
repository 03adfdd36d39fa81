/*
 * Runs the in-place text members of RString on short inputs and compares the resulting bytes. Most
 * checks go through Apply, which builds a string, lets a lambda edit it and hands back the text,
 * so a check reads as input, operation, expected output. Tables cover the edge cases, a seeded
 * random run covers the length of decoded text, and one check edits a copy directly to see that
 * the original is unaffected.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/values/rstring.h"
#include "foundation/values/value_test_util.h"

using namespace lw::foundation;

namespace {

using valuetest::Str;
// Passes the length along with the bytes, so the text is not measured by its terminator; an empty
// input becomes a default-constructed RString.
RString R(const std::string& s) { return s.empty() ? RString() : RString(s.data(), static_cast<i32>(s.size())); }

// The operation receives the string by reference because the members edit it in place; one lambda
// can therefore chain several calls, as the round trip does.
template <typename Op>
std::string Apply(const std::string& in, Op op) {
  RString s = R(in);
  op(s);
  return Str(s);
}

TEST(TextEscapeTest, HtmlAndXml) {
  EXPECT_EQ(Apply("a\n\nb\nc<d", [](RString& s) { s.HtmlEncode(0); }), "a<p>b<br>c&lt;d");
  EXPECT_EQ(Apply("a\n\nb\nc<d", [](RString& s) { s.HtmlEncode(1); }), "a\n\nb\nc&lt;d");
  // The first two newlines are consumed as a pair and give one paragraph tag; the third has no
  // partner left and gives a line break.
  EXPECT_EQ(Apply("\n\n\n&>", [](RString& s) { s.HtmlEncode(0); }), "<p><br>&amp;&gt;");
  EXPECT_EQ(Apply("<a href=\"x\">&\n</a>", [](RString& s) { s.XmlEscape(); }),
            "&lt;a href=\"x\"&gt;&amp;\n&lt;/a&gt;");
  EXPECT_EQ(Apply("", [](RString& s) { s.HtmlEncode(0); }), "");
}

TEST(TextEscapeTest, UrlEncodeAndDecode) {
  EXPECT_EQ(Apply("a b+c%", [](RString& s) { s.UrlEncode(0); }), "a+b%2Bc%25");
  EXPECT_EQ(Apply("a b\n\r", [](RString& s) { s.UrlEncode(1); }), "a b%0A%0D");

  // In "%4%41" the first '%' is followed by '4' and '%', which is no hexadecimal pair, so only the
  // '%' is written and reading resumes at the '4'; the later "%41" then gives 'A'.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"a+b%2Bc%25", "a b+c%"},
      {"%0A%0d", "\n\r"},
      {"50%", "50%"},        // a lone '%' at the end stays
      {"50%4", "50%"},       // one byte after it: dropped
      {"%%", "%"},
      {"a%00b", "ab"},       // a NUL is dropped
      {"%zz%41", "%zzA"},    // not hexadecimal: the '%' stands for itself
      {"%4%41", "%4A"},
      {"%C3%A9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(c.in, [](RString& s) { s.UrlDecode(); }), c.out) << c.in;

  // Every byte but NUL survives the round trip.
  std::string all;
  // Starts at 1 because the decoder drops NUL.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Apply(all, [](RString& s) {
              s.UrlEncode(0);
              s.UrlDecode();
            }),
            all);
}

// Each decoding step writes no more bytes than it consumes, so the result can't be longer than the
// input. The small alphabet makes cut-off escapes at the end frequent.
TEST(TextEscapeTest, UrlDecodeNeverReadsPastTheEnd) {
  std::mt19937 rng(3);
  const char alphabet[] = "%+0aF9z";
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 12, ' ');
    for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    std::string out = Apply(s, [](RString& r) { r.UrlDecode(); });
    ASSERT_LE(out.size(), s.size());
  }
}

// A two-byte C2 sequence shrinks to its second byte and E2 80 x to its third, except that A0
// becomes a blank and 99 an apostrophe.
TEST(TextEscapeTest, FoldUtf8Punctuation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xC2\xA0" "b", "a b"},
      {"\xC2\xB4", "\xB4"},
      {"it\xE2\x80\x99s", "it's"},
      {"\xE2\x80\x94", "\x94"},
      {"\xE2\x82", "\x82"},
      {"end\xC2", "end\xC2"},          // cut short: kept, nothing read beyond
      {"end\xE2\x80", "end\xE2\x80"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(c.in, [](RString& s) { s.FoldUtf8Punctuation(); }), c.out);
}

TEST(TextEscapeTest, BreakXmlTags) {
  EXPECT_EQ(Apply("<a><b/></a>", [](RString& s) { s.BreakXmlTags(); }), "<a>\n <b/>\n </a>");
  EXPECT_EQ(Apply("<a> <b>", [](RString& s) { s.BreakXmlTags(); }), "<a> <b>");
  // Two pairs more than the budget of 5000, so the last two must come through unbroken.
  std::string many;
  for (int i = 0; i < 5002; ++i) many += "><";
  std::string out = Apply(many, [](RString& s) { s.BreakXmlTags(); });
  std::string want;
  for (int i = 0; i < 5000; ++i) want += ">\n <";
  want += "><><";
  EXPECT_EQ(out, want);
}

TEST(TextEscapeTest, ReplaceAndRemoveBlanks) {
  EXPECT_EQ(Apply("a.b.c", [](RString& s) { s.Replace('.', '/'); }), "a/b/c");
  EXPECT_EQ(Apply(" a \tb ", [](RString& s) { s.RemoveBlanks(); }), "ab");
  RString shared("x y");
  RString copy = shared;
  copy.RemoveBlanks();
  EXPECT_EQ(Str(shared), "x y");  // the sharer keeps its text
  EXPECT_EQ(Str(copy), "xy");
}

// An apostrophe or hyphen does not start a new word, while a tab does for proper case but not for
// sentence case.
TEST(TextCaseTest, ProperAndSentenceCase) {
  struct Case {
    const char* in;
    const char* proper;
    const char* sentence;
  } cases[] = {
      {"o'neil of DUBLIN", "O'neil Of Dublin", "O'neil of dublin"},
      {"first. second\tthird", "First. Second\tThird", "First. Second\tthird"},
      {"mcDONALD-smith", "Mcdonald-smith", "Mcdonald-smith"},
      {"..x", "..X", "..X"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Apply(c.in, [](RString& s) { s.MakeProperCase(); }), c.proper);
    EXPECT_EQ(Apply(c.in, [](RString& s) { s.CapitalizeWords(); }), c.proper);
    EXPECT_EQ(Apply(c.in, [](RString& s) { s.MakeSentenceCase(); }), c.sentence);
  }
}

}  // namespace
