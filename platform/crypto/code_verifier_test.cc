/*
 * Tests the verifier on damaged and shortened files, on an invalid descriptor and on the spellings
 * of a fingerprint. The file tests sign a payload with the shared TestPki, keep the good bytes in
 * memory, and rewrite the same path with a changed copy before each check. CheckPath opens and
 * closes a descriptor for each check.
 */
#include "platform/crypto/code_verifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <random>

#include "platform/crypto/signed_file_layout.h"
#include "tests/code_trust/test_pki.h"

namespace plat {
namespace {

using lwtest::TestPki;

CodeCheck CheckPath(const std::string& path, const CodeTrustPolicy& policy) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  CodeCheck c = CheckCodeSignature(fd, policy);
  ::close(fd);
  return c;
}

// Damage anywhere in a signed file: what still verifies must carry the signed bytes unchanged (a
// change confined to parts of the signature block that nothing signs may pass), and the reader must
// never misbehave on the damaged block (run under ASan).
TEST(CodeVerifierTest, MutatedFilesNeverVerifyWithChangedContent) {
  const TestPki& pki = TestPki::Get();
  const std::string path = pki.dir + "/mutated.dll";
  const std::string payload(3000, 'p');
  TestPki::WriteSigned(path, payload, pki.viaIntermediate, pki.intermediate.certPem,
                       SigningOptions{"Lumo", "https://x.example/"});
  const std::string good = TestPki::ReadFile(path);
  CodeTrustPolicy policy{pki.root.certPem, {}};
  ASSERT_EQ(CheckPath(path, policy).result, kTrustOk);

  // The fixed seed makes each run produce the same damage, so a failing round can be repeated.
  std::mt19937 rng(20261214);
  int verifiedAfterDamage = 0;
  for (int round = 0; round < 400; ++round) {
    // One to three bytes change per round. Every fourth round picks positions across the whole
    // file; the others start at offset 3000, just past the payload.
    std::string bad = good;
    int flips = 1 + static_cast<int>(rng() % 3);
    // Most flips go into the signature block, where the parsing happens.
    const size_t from = round % 4 == 0 ? 0 : payload.size();
    for (int k = 0; k < flips; ++k) {
      size_t at = from + rng() % (bad.size() - from);
      // The mask lies between 1 and 255, never 0, so each step really changes its byte. Two steps
      // on one position can still cancel out, which leaves a good file that rightly verifies.
      bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
    }
    TestPki::WriteFile(path, bad);
    CodeCheck c = CheckPath(path, policy);
    if (c.result == kTrustOk) {
      ++verifiedAfterDamage;
      EXPECT_EQ(bad.substr(0, payload.size()), payload) << "round " << round;
    }
    CodeSigner signer;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    (void)ReadSignerCertificate(fd, &signer);
    ::close(fd);
  }
  // Nearly every damaged block is refused.
  EXPECT_LT(verifiedAfterDamage, 20);
}

TEST(CodeVerifierTest, EveryTruncationOfASignedFileIsRejected) {
  const TestPki& pki = TestPki::Get();
  const std::string path = pki.dir + "/truncated.dll";
  TestPki::WriteSigned(path, std::string(500, 'q'), pki.good);
  const std::string good = TestPki::ReadFile(path);
  CodeTrustPolicy policy{pki.root.certPem, {}};
  // Runs from one missing byte up to the full length, so the last file checked is empty.
  for (size_t cut = 1; cut <= good.size(); ++cut) {
    TestPki::WriteFile(path, good.substr(0, good.size() - cut));
    EXPECT_NE(CheckPath(path, policy).result, kTrustOk) << cut;
  }
}

TEST(CodeVerifierTest, ClosedDescriptorIsAFileError) {
  // The result alone looks like an unsigned file; lastError is what tells the two cases apart.
  CodeCheck c = CheckCodeSignature(-1, CodeTrustPolicy{});
  EXPECT_EQ(c.result, kTrustNoSignature);
  EXPECT_EQ(c.lastError, kCryptFileError);
}

TEST(CodeVerifierTest, FingerprintsAreReadInTheFormsPeopleWriteThem) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string colons;
  // Puts a colon before each even index except 0, giving "01:23:45" and so on.
  for (size_t i = 0; i < hex.size(); ++i) colons += (i && i % 2 == 0 ? ":" : "") + std::string(1, hex[i]);
  std::string upper = colons;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The refused rows each break one rule: 63 or 65 digits, 64 characters that are not all hex, a
  // colon at either end, a colon after a single digit, an unknown prefix, or no text.
  struct Row {
    std::string entry;
    bool readable;
  } rows[] = {
      {hex, true},           {upper, true},          {"sha256:" + hex, true},  {"SHA256:" + upper, true},
      {hex.substr(1), false}, {hex + "0", false},     {hex.substr(2) + "zz", false}, {":" + colons, false},
      {colons + ":", false},  {"0:" + hex.substr(1), false}, {"sha1:" + hex, false}, {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entry);
    std::optional<std::string> fp = NormalizeSha256Fingerprint(r.entry);
    EXPECT_EQ(fp.has_value(), r.readable);
    if (fp) {
      // Each readable spelling must reduce to the same 64 lower-case digits, since the verifier
      // compares fingerprints as plain strings.
      EXPECT_EQ(*fp, hex);
    }
  }
}

}  // namespace
}  // namespace plat
