/*
 * Checks the RString text helpers: number masks, Base64, the keyed XOR, the small end, flag and
 * cyclic-copy functions, and the keyed digest. Most are table tests that build a string, apply one
 * helper and compare the result. The Base64 and XOR tests also go back to the starting text, so
 * both directions have to agree.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "foundation/values/rstring.h"
#include "foundation/values/value_test_util.h"

using namespace lw::foundation;

namespace {

using valuetest::Str;

TEST(FormatWithMaskTest, Table) {
  struct Case {
    const char* value;
    const char* mask;
    const char* out;
  } cases[] = {
      {"0.00", "Z#.00", ""},
      {"-42", "#", "-42"},
      {"12345", "T#", "12,345"},
      {"123", "T#", "123"},
      {"1234567", "T#.00", "1,234,567.00"},
      {"12.5", "#.00", "12.50"},
      {"", "#", "0"},
      {"7", "", "7"},
      {"5", "$#", "$5"},
      {"abc", "T", "T"},  // 'T' as the last mask byte is literal
      {"12", "Tx#", "x12"},
      {"3.50", "Z#.0", "3.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(RString(c.value).FormatWithMask(RString(c.mask))), c.out) << c.value << " / " << c.mask;
  }
  // The fixed seed repeats the same 20,000 value and mask pairs in each run. Their results are not
  // compared; the loop checks that odd masks of up to 7 bytes are processed to the end.
  std::mt19937 rng(9);
  const char alphabet[] = "#0TZ.-,15x";
  for (int i = 0; i < 20000; ++i) {
    std::string v(rng() % 8, ' '), m(rng() % 8, ' ');
    for (char& c : v) c = alphabet[rng() % (sizeof alphabet - 1)];
    for (char& c : m) c = alphabet[rng() % (sizeof alphabet - 1)];
    RString(v.c_str()).FormatWithMask(RString(m.c_str()));
  }
}

TEST(Base64TextTest, EncodeDecode) {
  struct Case {
    const char* in;
    const char* standard;
    // The bytes FB FF split into the 6-bit groups 62, 63 and 60, and 62 and 63 are the two digits
    // in which the alphabets differ. The URL form keeps its padding.
    const char* url;
  } cases[] = {{"abc", "YWJj", "YWJj"}, {"ab", "YWI=", "YWI="}, {"a", "YQ==", "YQ=="}, {"\xfb\xff", "+/8=", "-_8="}};
  for (const Case& c : cases) {
    RString s(c.in);
    s.EncodeBase64();
    EXPECT_EQ(Str(s), c.standard);
    s.DecodeBase64();
    EXPECT_EQ(Str(s), c.in);
    s.EncodeBase64Url();
    EXPECT_EQ(Str(s), c.url);
    s.DecodeBase64Url();
    EXPECT_EQ(Str(s), c.in);
  }
  RString empty;
  empty.EncodeBase64();
  EXPECT_EQ(empty.GetLength(), 0);
}

TEST(XorWithKeyTest, RoundTrips) {
  RString text("plain text");
  RString hidden = text.XorWithKey("k3y", 1);
  EXPECT_EQ(Str(text), "plain text");  // the string itself stays
  EXPECT_NE(Str(hidden), "plain text");
  EXPECT_EQ(Str(hidden.XorWithKeyDecoded("k3y", 1)), "plain text");
  RString raw = text.XorWithKey("k", 0);
  EXPECT_EQ(raw.GetAt(0), static_cast<char>('p' ^ 'k'));
  EXPECT_EQ(Str(raw.XorWithKeyDecoded("k", 0)), "plain text");
  EXPECT_EQ(Str(text.XorWithKey("", 0)), "plain text");
  EXPECT_EQ(Str(text.XorWithKey(nullptr, 0)), "plain text");
}

TEST(StringTestsTest, EndsWithToBoolCopyCyclic) {
  struct EndCase {
    const char* text;
    const char* suffix;
    i32 result;
  } ends[] = {{"hello", "llo", 0}, {"hello", "xlo", 1}, {"hello", "", 1},
              {"hello", nullptr, 1}, {"lo", "hello", 1}, {"", "x", 0}};
  for (const EndCase& c : ends) EXPECT_EQ(RString(c.text).EndsWithResult(c.suffix), c.result) << c.text;

  struct BoolCase {
    const char* text;
    i32 result;
  } bools[] = {{"0", 0}, {"false", 0}, {"No", 0}, {"1", 1}, {"True", 1}, {"yes", 1}, {"", 7}, {"?", 7}};
  for (const BoolCase& c : bools) EXPECT_EQ(RString(c.text).ToBool(7), c.result) << c.text;

  RString s("abcde");
  char out[8] = {};
  // From index 3 the four bytes are d, e, a, b, and the returned 2 is where a next call would
  // continue.
  EXPECT_EQ(s.CopyCyclic(3, out, 4), 2);
  EXPECT_EQ(std::string(out, 4), "deab");
  EXPECT_EQ(s.CopyCyclic(-7, out, 1), 3);  // |start| mod length
  EXPECT_EQ(out[0], 'c');
  // The magnitude 2147483648 does not fit an i32, and 2147483648 % 5 = 3. With a count of 0 the
  // start index itself comes back.
  EXPECT_EQ(s.CopyCyclic(INT_MIN, out, 0), static_cast<i32>(2147483648LL % 5));
  EXPECT_EQ(RString("").CopyCyclic(9, out, 3), 9);
}

TEST(StringDigestTest, HmacWithHexKey) {
  std::string key;
  // 20 bytes of 0b padded with zeros to 32. HMAC pads short keys with zeros anyway, so the digest
  // equals that of the 20-byte key.
  for (int i = 0; i < 32; ++i) key += i < 20 ? "0b" : "00";
  EXPECT_EQ(Str(RString("Hi There").HmacSha256Hex(key.c_str())),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // One byte more, 66 hex digits, is refused with an empty result.
  EXPECT_EQ(RString("Hi There").HmacSha256Hex((key + "00").c_str()).GetLength(), 0);
}

}  // namespace
