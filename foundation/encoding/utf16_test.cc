/*
 * Checks the UTF-16 conversion against a table of exact byte strings, then runs each result
 * through the UTF-8 length checker. The table covers both sides of each length boundary and the
 * ways surrogates can be paired or stranded. The second pass ties the encoder to the decoder's own
 * idea of well-formed text.
 */
#include "foundation/encoding/utf16.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/encoding/utf8.h"

namespace lw::foundation {
namespace {

TEST(Utf16ToUtf8, EveryLengthAndEverySurrogateCase) {
  const struct {
    const char* what;
    // Strings that carry their length, since the NUL case would end early as a plain C string.
    std::u16string in;
    std::string out;
  } cases[] = {
      {"empty", u"", ""},
      {"ASCII", u"abc", "abc"},
      {"a NUL stays", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"last one-byte", u"\u007F", "\x7F"},
      {"first two-byte", u"\u0080", "\xC2\x80"},
      {"last two-byte", u"\u07FF", "\xDF\xBF"},
      {"first three-byte", u"\u0800", "\xE0\xA0\x80"},
      {"before the surrogates", u"\uD7FF", "\xED\x9F\xBF"},
      {"after the surrogates", u"\uE000", "\xEE\x80\x80"},
      {"last of the plane", u"\uFFFF", "\xEF\xBF\xBF"},
      {"a pair: first beyond the plane", u"\U00010000", "\xF0\x90\x80\x80"},
      {"a pair: the last code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"a lone high surrogate at the end", std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
      {"a lone high surrogate before text", std::u16string{char16_t(0xDBFF), u'x'}, "\xEF\xBF\xBDx"},
      {"a lone low surrogate", std::u16string{u'x', char16_t(0xDC00)}, "x\xEF\xBF\xBD"},
      {"low then high: both lone", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then a low: one lone, one pair", std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)},
       "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    const std::string got = Utf16ToUtf8(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    // Whatever came in, what goes out is well-formed UTF-8 throughout.
    for (size_t at = 0; at < got.size();) {
      // Passing the remaining size makes a sequence cut off at the end of the output count as
      // malformed.
      const i32 n = Utf8SequenceLength(reinterpret_cast<const u8*>(got.data()) + at, got.size() - at);
      // Must stop the test here: a length of 0 would leave the position unchanged and the loop
      // would never end.
      ASSERT_GT(n, 0) << c.what << " at " << at;
      at += static_cast<size_t>(n);
    }
  }
}

}  // namespace
}  // namespace lw::foundation
