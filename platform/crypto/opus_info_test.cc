/*
 * Tests the opus record in both directions and on damaged input, and then the tail that marks a
 * signed file. The record tests encode and read back, or feed hand-made DER; the tail test builds
 * a whole file in memory and moves the length field across its limits.
 */
#include "platform/crypto/opus_info.h"

#include <gtest/gtest.h>

#include "platform/crypto/signed_file_layout.h"

namespace plat {
namespace {

TEST(OpusInfoTest, RoundTripsProgramNameAndLink) {
  std::vector<u8> der;
  // The three escaped bytes are the UTF-8 form of U+20AC, so the name also covers a multi-byte
  // character.
  ASSERT_TRUE(EncodeOpusInfo("Lumo \xe2\x82\xac", "https://x.example/a", &der));
  OpusInfo info;
  ASSERT_TRUE(ReadOpusInfo(der.data(), der.size(), &info));
  EXPECT_EQ(info.programName, u"Lumo \u20ac");
  EXPECT_EQ(info.moreInfoLink, u"https://x.example/a");
  EXPECT_FALSE(EncodeOpusInfo("p", "https://\xc3\xa9", &der));
}

TEST(OpusInfoTest, EveryTruncatedPrefixFailsCleanly) {
  std::vector<u8> der;
  // 200 letters make 400 bytes of BMPString, whose length is written as 82 01 90.
  ASSERT_TRUE(EncodeOpusInfo(std::string(200, 'n'), "https://x.example/", &der));  // long-form lengths
  // Each prefix fails at the outer SEQUENCE already, since its stated length is more than the
  // bytes that follow.
  for (size_t n = 0; n < der.size(); ++n) {
    OpusInfo info;
    EXPECT_FALSE(ReadOpusInfo(der.data(), n, &info)) << n;
  }
}

TEST(OpusInfoTest, FileLinkIsKeptAndMonikerIsPassedOver) {
  // SEQUENCE { [1] { [2] { [1] IA5 "f" } }, [2] { [1] moniker SEQUENCE {} } }
  const u8 der[] = {0x30, 0x0B, 0xA1, 0x05, 0xA2, 0x03, 0x81, 0x01, 'f', 0xA2, 0x02, 0xA1, 0x00};
  OpusInfo info;
  ASSERT_TRUE(ReadOpusInfo(der, sizeof der, &info));
  EXPECT_EQ(info.moreInfoLink, u"f");
  EXPECT_TRUE(info.publisherLink.empty());
  // The name's wrapper holds an element with tag 0x05, which is neither of the two string choices.
  const u8 badTag[] = {0x30, 0x04, 0xA0, 0x02, 0x05, 0x00};
  EXPECT_FALSE(ReadOpusInfo(badTag, sizeof badTag, &info));
}

TEST(SignedFileLayoutTest, TailBoundaries) {
  std::vector<u8> file(100, 'p');
  std::vector<u8> sig(30, 's');
  file.insert(file.end(), sig.begin(), sig.end());
  std::vector<u8> tail = BuildSignatureTail(30);
  file.insert(file.end(), tail.begin(), tail.end());
  SignatureSpan span;
  const u8* t = file.data() + file.size() - kSignatureTailSize;
  ASSERT_EQ(ParseSignatureTail(t, kSignatureTailSize, file.size(), &span), SignatureTail::kOk);
  EXPECT_EQ(span.payloadLength, 100u);
  EXPECT_EQ(span.signatureLength, 30u);

  struct Row {
    u32 length;
    SignatureTail expected;
  } rows[] = {{130, SignatureTail::kOk}, {131, SignatureTail::kMalformed}, {0, SignatureTail::kMalformed},
              {0xFFFFFFFF, SignatureTail::kMalformed}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    std::vector<u8> d = BuildSignatureTail(r.length);
    // The file size allows for 130 bytes before the tail: a signature of 130 leaves an empty
    // payload and still fits, 131 does not.
    EXPECT_EQ(ParseSignatureTail(d.data(), d.size(), 130 + kSignatureTailSize, &span), r.expected);
  }
  EXPECT_EQ(ParseSignatureTail(t, kSignatureTailSize - 1, file.size(), &span), SignatureTail::kNone);
  std::vector<u8> d = BuildSignatureTail(30);
  d[2] = 1;  // an id type other than PKCS#7
  EXPECT_EQ(ParseSignatureTail(d.data(), d.size(), file.size(), &span), SignatureTail::kMalformed);
  // The descriptor is still wrong here, but the marker is compared first, so the answer changes
  // from kMalformed to kNone.
  d.back() = '!';
  EXPECT_EQ(ParseSignatureTail(d.data(), d.size(), file.size(), &span), SignatureTail::kNone);
}

}  // namespace
}  // namespace plat
