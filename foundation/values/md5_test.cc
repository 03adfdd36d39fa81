/*
 * Checks the MD5 context against published digests and against itself. Known texts go through the
 * RString helpers, while the remaining tests drive the context directly, comparing piecewise,
 * repeated and stream input with a single Update. A context is fed, finalized and then read, so
 * the tests also cover reading too early and feeding too late.
 */
#include "foundation/values/md5.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/values/rstring.h"
#include "gtest/gtest.h"

using namespace lw::foundation;

namespace {

// The buffer holds 32 digits and the NUL. An unfinalized context yields an empty string, which the
// tests rely on.
std::string Hex(const MD5Context& c) {
  char out[33];
  c.GetHexDigest(out);
  return out;
}

TEST(Md5Test, Rfc1321Suite) {
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : suite) {
    SCOPED_TRACE(text);
    char out[33];
    RString(text).MD5Hex(out);
    EXPECT_STREQ(out, digest);
  }
  u8 raw[16];
  RString("abc").MD5Digest(raw);
  // The first and last bytes match the outer digit pairs of 9001...7f72, which pins the byte order
  // of the raw form.
  EXPECT_EQ(raw[0], 0x90);
  EXPECT_EQ(raw[15], 0x72);
}

TEST(Md5Test, PiecewiseFeedingMatchesWholeInput) {
  std::string input;
  for (int i = 0; i < 5000; ++i) input += static_cast<char>(i * 31 + 7);
  MD5Context whole;
  whole.Update(input.data(), static_cast<u32>(input.size()));
  whole.Finalize();
  // The sizes surround the 64-byte block: 63 and 65 leave a different remainder buffered after
  // successive calls, 64 leaves none, and 1024 carries 16 blocks at once.
  for (size_t piece : {1u, 63u, 64u, 65u, 1024u}) {
    SCOPED_TRACE(piece);
    MD5Context c;
    for (size_t at = 0; at < input.size(); at += piece)
      c.Update(input.data() + at, static_cast<u32>(std::min(piece, input.size() - at)));
    c.Finalize();
    EXPECT_EQ(Hex(c), Hex(whole));
  }
}

TEST(Md5Test, FinalizeIsOnceAndDigestNeedsIt) {
  MD5Context c;
  // The second 1 is a marker: it must survive, because an early GetDigest writes a single byte.
  unsigned char d[16] = {1, 1};
  EXPECT_EQ(c.GetDigest(d), 0);
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[1], 1);
  EXPECT_EQ(Hex(c), "");
  c.Update("abc", 3);
  c.Finalize();
  c.Update("more", 4);
  c.Finalize();
  EXPECT_EQ(Hex(c), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(c.GetDigest(d), 16);
  // Init makes a finalized context usable again, and finalizing it with no input gives the digest
  // of the empty text.
  c.Init();
  c.Finalize();
  EXPECT_EQ(Hex(c), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Test, StreamsAreReadToTheEndAndClosed) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::string big(3000, 'x');
  std::fwrite(big.data(), 1, big.size(), f);
  // Reading starts at the current position, which is the end after writing, so without the rewind
  // nothing would be digested.
  std::rewind(f);
  MD5Context from_file(f);  // closes f
  MD5Context direct;
  direct.Update(big.data(), static_cast<u32>(big.size()));
  direct.Finalize();
  EXPECT_EQ(Hex(from_file), Hex(direct));

  FILE* g = std::tmpfile();
  ASSERT_NE(g, nullptr);
  std::fputs("abc", g);
  std::rewind(g);
  MD5Context partial;
  partial.UpdateFromFile(g);  // closes g, does not finalize
  EXPECT_FALSE(partial.IsFinalized());
  partial.Finalize();
  EXPECT_EQ(Hex(partial), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
