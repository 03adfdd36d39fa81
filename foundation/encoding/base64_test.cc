#include "foundation/encoding/base64.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "foundation/encoding/base64_fuzz.cc"  // NOLINT: the fuzz entry's one body

using namespace lw::foundation;

namespace {

std::string DecodeText(i32 url_safe, const char* text) {
  u8 out[64];
  std::memset(out, 0xEE, sizeof out);
  i32 n = Base64::Decode(url_safe, text, out, sizeof out);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(coded[i], Base64::Encode(0, plain[i]));
    EXPECT_EQ(plain[i], DecodeText(0, coded[i]));
    EXPECT_EQ(plain[i], DecodeText(1, coded[i]));
  }
}

TEST(Base64Test, LenientDecodingRules) {
  struct {
    i32 url_safe;
    const char* text;
    std::string bytes;
  } const cases[] = {
      {0, "TWFu", "Man"},
      {0, "TWE=", "Ma"},
      {0, "TQ==", "M"},
      {0, "TWE", "Ma"},            // unpadded last groups
      {0, "TQ", "M"},
      {0, "T", ""},                // a single left-over character gives nothing
      {0, "TWFuT", "Man"},
      {1, "-_-_", "\xfb\xff\xbf"},  // URL-safe: '-' 62, '_' 63
      {0, "-_-_", "\xfb\xef\xbe"},  // standard: both outside the alphabet, value 62
      {0, "+/+/", "\xfb\xff\xbf"},
      {0, "\xc1\xc1\xc1\xc1", std::string(3, '\0')},  // high bit dropped: like "AAAA"
      {0, "==AA", std::string("\xff\xf0\x00", 3)},  // '=' in the first places counts 63
      {0, "TW E", "Mo\x84"},        // no blank is skipped: ' ' counts 62
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes, DecodeText(c.url_safe, c.text)) << c.text;
  }
  u8 out[4];
  EXPECT_EQ(0, Base64::Decode(0, nullptr, out, sizeof out));
}

TEST(Base64Test, DecodingStopsAtTheOutputCapacity) {
  u8 out[8];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(3, Base64::Decode(0, "TWFuTWFu", out, 5));
  EXPECT_EQ(0xEE, out[3]);
  EXPECT_EQ(2, Base64::Decode(0, "TWE=", out, 2));  // a padded group needs only its bytes
  EXPECT_EQ(0, Base64::Decode(0, "TWFu", out, 0));
}

TEST(Base64Test, RandomBuffersRoundTripAndOddTextNeverOverflows) {
  std::mt19937 gen(12345);
  for (int round = 0; round < 500; ++round) {
    std::string data(gen() % 300, '\0');
    for (char& ch : data) ch = static_cast<char>(gen());
    for (i32 url = 0; url < 2; ++url) {
      std::string text = Base64::Encode(url, data);
      EXPECT_EQ(Base64::EncodedLength(data.size()), text.size());
      std::vector<u8> back = Base64::Decode(url, text);
      ASSERT_EQ(data, std::string(back.begin(), back.end()));
    }
    // Any text, through the fuzz entry: outputs sized by the rule, or smaller, are never overrun (the
    // sanitizers watch the exact sizes).
    std::string junk(gen() % 64, '\0');
    for (char& ch : junk) ch = static_cast<char>(gen() % 256);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  }
}

TEST(Base64Test, GroupHelpers) {
  const u8 values[4] = {19, 22, 5, 46};  // "TWFu"
  u8 out[3];
  EXPECT_EQ(3, Base64::DecodeGroup(values, out));
  EXPECT_EQ("Man", std::string(reinterpret_cast<char*>(out), 3));
  const u8 high[4] = {63, 63, 63, 63};
  EXPECT_EQ(0, Base64::DecodeGroup(high, out));  // all three bytes are 255
  EXPECT_EQ(Base64::kPad, Base64::ReverseTable(0)['=']);
  EXPECT_EQ(Base64::kNotInAlphabet, Base64::ReverseTable(0)['-']);
  EXPECT_EQ(62, Base64::ReverseTable(1)['-']);
}

}  // namespace
