/*
 * Checks the base-32 text in both directions: fixed encodings, a round trip over many lengths,
 * characters outside the alphabet, and decoding inside a field value.
 */
#include "foundation/values/base32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"

using namespace lw::foundation;

namespace {

TEST(Base32Test, Encode) {
  struct Case {
    std::vector<u8> bytes;
    const char* text;
  } cases[] = {
      {{0xFF}, "59"},                  // 11111, then 111 and two zero bits = 28
      {{0x00}, "AA"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "55555555"},
      {{0x08, 0x42}, "BBBA"},          // 00001 00001 00001 0(0000)
      {{}, ""},
  };
  for (const Case& c : cases) {
    char out[16];
    i32 n = EncodeBase32(c.bytes.data(), static_cast<i32>(c.bytes.size()), out);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(n, static_cast<i32>(std::strlen(c.text)));
  }
  RString s("x");
  u8 id[20] = {};
  // The 20 bytes become 32 characters behind the "x" already there, hence 33.
  EncodeBase32(id, 20, &s);  // appends
  EXPECT_EQ(s.GetLength(), 33);
}

TEST(Base32Test, RoundTripForEveryLength) {
  for (i32 n = 0; n <= 40; ++n) {
    std::vector<u8> bytes(static_cast<size_t>(n));
    for (i32 i = 0; i < n; ++i) bytes[i] = static_cast<u8>(i * 37 + n);
    // The longest text is (40 x 8 + 4) / 5 = 64 characters and a NUL, which fits in 72.
    char text[72];
    i32 chars = EncodeBase32(bytes.data(), n, text);
    EXPECT_EQ(chars, (n * 8 + 4) / 5);
    // Decoding in place, as a field value does.
    i32 produced = DecodeBase32(reinterpret_cast<u8*>(text), chars, reinterpret_cast<u8*>(text));
    ASSERT_EQ(produced, n);
    EXPECT_EQ(std::vector<u8>(text, text + n), bytes) << n;
  }
}

TEST(Base32Test, UnknownCharactersCountAsZero) {
  u8 out[4];
  // Four characters carry 20 bits: two whole bytes, with the last 4 bits dropped.
  EXPECT_EQ(DecodeBase32(reinterpret_cast<const u8*>("a?A!"), 4, out), 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(DecodeBase32(reinterpret_cast<const u8*>("5"), 1, out), 0);  // 5 bits make no byte
}

TEST(Base32Test, DecodesFieldValueInPlace) {
  // The zero inside the data is why the result is checked by count and memcmp, not as a C string.
  const u8 bytes[] = {'h', 'i', 0, 0xFE, 7};
  char text[16];
  EncodeBase32(bytes, 5, text);
  FieldValue v;
  v.SetString(text);
  u32 type = v.type;
  DecodeBase32(&v);
  EXPECT_EQ(v.type, type);
  ASSERT_EQ(v.GetByteCount(), 5);
  EXPECT_EQ(std::memcmp(v.GetStoredBytes(), bytes, 5), 0);

  FieldValue number;
  number.SetLong(12345);
  // A number is neither kFvBytes nor kFvRelative, so the decoder returns before touching it.
  DecodeBase32(&number);
  EXPECT_EQ(number.GetLong(), 12345);
}

}  // namespace
