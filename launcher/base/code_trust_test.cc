/*
 * Writes signed, unsigned and damaged files and asserts what the code check makes of them. The
 * fixture installs a policy holding the machine's trust, a table case then prepares a file and may
 * alter that policy, and the check runs last, so its result and printed line reflect both. The
 * printed line reports on the signature alone while the result also needs the maker's name, so a
 * verdict case states the two separately. Further tests call the descriptor check, the signer
 * reader and the file identity directly.
 */
#include "launcher/base/code_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>

#include "launcher/base/machine_trust.h"
#include "launcher/base/settings.h"
#include "launcher/testing/hooks/launcher_test_access.h"
#include "platform/unique_fd.h"
#include "platform/crypto/cert_mint.h"
#include "tests/code_trust/test_pki.h"

namespace lw::launcher {
namespace {

using lwtest::TestPki;

// The literal is split after \x7f because a hex escape takes in every hex digit that follows, and
// the E of ELF is one. The run of x bytes starts at offset 22.
const std::string kPayload = std::string("\x7f" "ELF fake engine body ") + std::string(5000, 'x');

// What a check depends on: the settings and the machine's trust.
struct Policy {
  Settings settings;
  MachineTrust trust;
};

class CodeTrustTest : public ::testing::Test {
 protected:
  // Both setters receive addresses inside policy_, so a case that changes policy_ after this point
  // still changes what the check sees.
  void SetUp() override {
    const TestPki& pki = TestPki::Get();
    policy_.trust.rootsPem = pki.root.certPem;
    policy_.trust.signerName = lwtest::kTestSigner;
    lw::launcher::testing::SetSettings(&policy_.settings);
    lw::launcher::testing::SetMachineTrust(&policy_.trust);
    // The name GivesTheResultAndTheLine/GoodSigner becomes
    // GivesTheResultAndTheLine_GoodSigner.dll; with the slash left in, the path would lead into a
    // folder of that name. A path per test also keeps one test's file out of another's way, which
    // MissingFile needs.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';  // parameterised test names hold '/'
    path_ = pki.dir + "/" + name + ".dll";
  }
  void TearDown() override {
    // The installed pointers lead into policy_, which dies with the fixture, so they are withdrawn
    // first.
    lw::launcher::testing::SetSettings(nullptr);
    lw::launcher::testing::SetMachineTrust(nullptr);
  }

  // The result and the diagnostic line of one check.
  std::pair<i32, std::string> Verify() {
    ::testing::internal::CaptureStdout();
    i32 r = VerifyEngineSignature(path_.c_str());
    return {r, ::testing::internal::GetCapturedStdout()};
  }

  Policy policy_;
  std::string path_;
};

// Rewrites the descriptor of a signed file so that it claims `newLength` bytes of signature, after
// cutting `cut` bytes from the end of the signature block.
void CutSignature(const std::string& path, size_t cut) {
  std::string bytes = TestPki::ReadFile(path);
  // The last 40 bytes are the 12-byte descriptor and the 28-byte marker text. The file must be
  // signed already: on one shorter than 40 bytes the subtraction would wrap.
  size_t tailAt = bytes.size() - 40;
  std::string tail = bytes.substr(tailAt);
  // Bytes 8 to 11 of the descriptor hold the signature's length, high byte first. The casts to u8
  // come before the shifts because a plain char may be signed, and a byte such as 0xdc would then
  // spread ones over the higher bytes.
  u32 len = (static_cast<u8>(tail[8]) << 24) | (static_cast<u8>(tail[9]) << 16) | (static_cast<u8>(tail[10]) << 8) |
            static_cast<u8>(tail[11]);
  // Length and block shrink together: with a cut of 20, 1500 (00 00 05 dc) becomes 1480 (00 00 05
  // c8). The descriptor thus still fits the file, and what fails is the signature block itself.
  len -= static_cast<u32>(cut);
  tail[8] = static_cast<char>(len >> 24);
  tail[9] = static_cast<char>(len >> 16);
  tail[10] = static_cast<char>(len >> 8);
  tail[11] = static_cast<char>(len);
  TestPki::WriteFile(path, bytes.substr(0, tailAt - cut) + tail);
}

struct VerdictCase {
  const char* name;
  // Prepares the file at the path and may change the installed policy; a case that leaves the path
  // alone checks a missing file.
  std::function<void(const std::string& path, Policy& policy)> make;
  i32 expected;
  // The expected line; "%P" stands for the path.
  const char* line;
};

class VerdictTest : public CodeTrustTest, public ::testing::WithParamInterface<VerdictCase> {};

// The case must run before the check, as it supplies both the file and the trust. A verdict whose
// text names no path has no placeholder, so its line is compared as it stands.
TEST_P(VerdictTest, GivesTheResultAndTheLine) {
  const VerdictCase& c = GetParam();
  c.make(path_, policy_);
  auto [result, out] = Verify();
  std::string line = c.line;
  size_t at = line.find("%P");
  if (at != std::string::npos) line.replace(at, 2, path_);
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(out, line);
}

// Called from within the cases' lambdas, so the certificates are asked for when a test runs and
// not while the table is built during static initialisation.
const TestPki& P() { return TestPki::Get(); }

// Also expected with result 0: the line is printed before the signer's name is compared, so a
// valid signature of another company still prints it.
const char* const kOk = "The file \"%P\" is signed and the signature was verified.\n";
const char* const kDisallowed = "The signature is present, but specifically disallowed.\n";

// A fingerprint as openssl prints it: upper case, colons between the bytes.
std::string ColonUpper(const std::string& certPem) {
  // Turns ab12cd into AB:12:CD: a colon goes before each even index except 0.
  std::string hex = plat::CertificateFingerprint(certPem), out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(':');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
  }
  return out;
}

// Covers a signature that is present but unreadable, and also a file that cannot be opened or is a
// pipe; a file with no signature at all gets the "not signed" line instead.
const char* const kUnknown = "An unknown error occurred trying to verify the signature of the \"%P\" file.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, VerdictTest,
    ::testing::Values(
        VerdictCase{"GoodSigner", [](auto& p, auto&) { TestPki::WriteSigned(p, kPayload, P().good); }, 1, kOk},
        VerdictCase{"ThroughCarriedIntermediate",
                    [](auto& p, auto&) {
                      // The intermediate travels in the signature; IntermediateNotCarried signs
                      // with the same leaf but leaves it out, and the chain then reaches no
                      // trusted root.
                      TestPki::WriteSigned(p, kPayload, P().viaIntermediate, P().intermediate.certPem);
                    },
                    1, kOk},
        VerdictCase{"NameFromOrganizationWithoutCommonName",
                    [](auto& p, auto&) { TestPki::WriteSigned(p, kPayload, P().orgOnly); }, 1, kOk},
        VerdictCase{"OtherCompany", [](auto& p, auto&) { TestPki::WriteSigned(p, kPayload, P().otherCompany); }, 0,
                    kOk},
        VerdictCase{"NameDiffersOnlyInCase",
                    [](auto& p, auto&) { TestPki::WriteSigned(p, kPayload, P().caseDiffers); }, 0, kOk},
        VerdictCase{"EmptyExpectedSignerNeverMatches",
                    [](auto& p, auto& s) {
                      TestPki::WriteSigned(p, kPayload, P().good);
                      // The signature stays valid, so the line is the good one; the refusal comes
                      // from the rule that an empty expected name matches nobody.
                      s.trust.signerName.clear();
                    },
                    0, kOk},
        VerdictCase{"Unsigned", [](auto& p, auto&) { TestPki::WriteFile(p, kPayload); }, 0,
                    "The file \"%P\" is not signed.\n"},
        VerdictCase{"EmptyFile", [](auto& p, auto&) { TestPki::WriteFile(p, ""); }, 0,
                    "The file \"%P\" is not signed.\n"},
        VerdictCase{"TamperedPayload",
                    [](auto& p, auto&) {
                      TestPki::WriteSigned(p, kPayload, P().good);
                      std::string b = TestPki::ReadFile(p);
                      // Offset 100 lies in the run of x bytes, so one x (0x78) becomes y (0x79).
                      // Length and signature block stay intact and only the digest differs.
                      b[100] ^= 1;
                      TestPki::WriteFile(p, b);
                    },
                    0, "Error is: 0x80096010.\n"},
        VerdictCase{"PayloadGrewInFront",
                    [](auto& p, auto&) {
                      TestPki::WriteSigned(p, kPayload, P().good);
                      // The descriptor is found from the end of the file, so the signature is
                      // still located, but the bytes it covers now start with an extra X.
                      TestPki::WriteFile(p, "X" + TestPki::ReadFile(p));
                    },
                    0, "Error is: 0x80096010.\n"},
        VerdictCase{"UntrustedRoot", [](auto& p, auto&) { TestPki::WriteSigned(p, kPayload, P().foreignLeaf); }, 0,
                    "Error is: 0x800b0109.\n"},
        VerdictCase{"IntermediateNotCarried",
                    [](auto& p, auto&) { TestPki::WriteSigned(p, kPayload, P().viaIntermediate); }, 0,
                    "Error is: 0x800b0109.\n"},
        VerdictCase{"NoRoots",
                    [](auto& p, auto& s) {
                      TestPki::WriteSigned(p, kPayload, P().good);
                      // With no root to end at, the maker's own chain gets the same code as a
                      // foreign one.
                      s.trust.rootsPem.clear();
                    },
                    0, "Error is: 0x800b0109.\n"},
        VerdictCase{"ExpiredLeaf", [](auto& p, auto&) { TestPki::WriteSigned(p, kPayload, P().expired); }, 0,
                    "Error is: 0x800b0101.\n"},
        VerdictCase{"LeafWithoutCodeSigningUsage",
                    [](auto& p, auto&) { TestPki::WriteSigned(p, kPayload, P().noCodeSigning); }, 0,
                    "Error is: 0x800b0110.\n"},
        VerdictCase{"DistrustedCertificate",
                    [](auto& p, auto& s) {
                      TestPki::WriteSigned(p, kPayload, P().good);
                      // The first entry has a fingerprint's full length but is shifted by one
                      // digit, so it is readable and matches nothing here; the second must still
                      // be found after it.
                      s.trust.distrust = {plat::CertificateFingerprint(P().root.certPem).substr(1) + "0",
                                          plat::CertificateFingerprint(P().good.certPem)};
                    },
                    0, kDisallowed},
        VerdictCase{"DistrustedAsOpensslPrintsIt",
                    [](auto& p, auto& s) {
                      TestPki::WriteSigned(p, kPayload, P().good);
                      s.trust.distrust = ParseDistrustList(ColonUpper(P().good.certPem) + ";\n");
                    },
                    0, kDisallowed},
        VerdictCase{"DistrustedWithPrefixAmongOthers",
                    [](auto& p, auto& s) {
                      TestPki::WriteSigned(p, kPayload, P().good);
                      // Mixes a comment line, both spellings of the prefix, two separators and
                      // stray blanks. The entry that matches is the root's, so distrusting a
                      // certificate higher in the chain also refuses the files signed beneath it.
                      s.trust.distrust = ParseDistrustList("# comment, not an entry\nsha256:" +
                                                           std::string(64, 'a') + ";SHA256:" +
                                                           plat::CertificateFingerprint(P().root.certPem) + " , \n");
                    },
                    0, kDisallowed},
        VerdictCase{"UnreadableDistrustEntryTrustsNothing",
                    [](auto& p, auto& s) {
                      TestPki::WriteSigned(p, kPayload, P().good);
                      // Two digits short, the entry is no fingerprint. The check refuses the file
                      // rather than skip the entry, since a skipped one might be the certificate
                      // meant to be stopped.
                      s.trust.distrust = {plat::CertificateFingerprint(P().good.certPem).substr(2)};
                    },
                    0, kDisallowed},
        VerdictCase{"ServerAuthIntermediate",
                    [](auto& p, auto&) {
                      // The leaf's issuer is carried and the chain is complete; the refusal shows
                      // that the usage of the issuing certificate counts too, not just the leaf's.
                      TestPki::WriteSigned(p, kPayload, P().viaServerAuthCa, P().serverAuthCa.certPem);
                    },
                    0, "Error is: 0x800b0110.\n"},
        VerdictCase{"TruncatedSignature",
                    [](auto& p, auto&) {
                      TestPki::WriteSigned(p, kPayload, P().good);
                      CutSignature(p, 20);
                    },
                    0, kUnknown},
        VerdictCase{"LengthBeyondTheFile",
                    [](auto& p, auto&) {
                      TestPki::WriteSigned(p, "", P().good);
                      std::string b = TestPki::ReadFile(p);
                      // Overwrites the top byte of the length, which then claims at least
                      // 0x7f000000 bytes, about 2.1 billion, in front of a file that holds far
                      // fewer.
                      b[b.size() - 40 + 8] = 0x7f;
                      TestPki::WriteFile(p, b);
                    },
                    0, kUnknown},
        VerdictCase{"MarkerWithoutSignature",
                    [](auto& p, auto&) {
                      // Forty bytes in all: the marker is found, but the descriptor claims a
                      // signature of length zero, so the file counts as unreadable and not as
                      // unsigned.
                      TestPki::WriteFile(p, std::string(12, '\0') + "~Module signature appended~\n");
                    },
                    0, kUnknown},
        VerdictCase{"MissingFile", [](auto&, auto&) {}, 0, kUnknown},
        VerdictCase{"PipeUnderTheEngineName", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0,
                    kUnknown}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The one check of code that the module loader and the updater share says why a file is refused,
// naming it: the text goes into the message of a module that was not loaded.
TEST_F(CodeTrustTest, CheckOfMakersCodeSaysWhyAFileIsRefused) {
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* why;  // empty: accepted
    // Left empty, it matches any message, because a search for an empty string succeeds at
    // position 0.
    const char* fix = "";  // what the message then says to do
  } rows[] = {
      {"the maker", [](const std::string& p) { TestPki::WriteSigned(p, kPayload, P().good); }, ""},
      {"unsigned", [](const std::string& p) { TestPki::WriteFile(p, kPayload); }, " is not the maker's code: it is not signed",
       "; replace it with the file the maker signed (from the maker's installation kit)"},
      {"another company", [](const std::string& p) { TestPki::WriteSigned(p, kPayload, P().otherCompany); },
       " is not the maker's code: it is signed by \"Other Company Ltd\", not by the maker \"Tavelin Ltd\""},
      // The verdict line on standard output is a bare code here ("Error is: 0x800b0109."): this says it in
      // words, with its code and what to do.
      {"a foreign root", [](const std::string& p) { TestPki::WriteSigned(p, kPayload, P().foreignLeaf); },
       " is not the maker's code: its signature chains to a root certificate that is not among this machine's "
       "code-signing roots",
       "(code 0x800b0109); replace it with the file the maker signed, or, when it does come from the maker, add the "
       "maker's root certificate to "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row rewrites the same path, so the file has to be written before it is opened for the
    // check.
    r.make(path_);
    plat::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ::testing::internal::CaptureStdout();
    const plat::Status st = CheckMakersCode(fd.Get(), path_);
    ::testing::internal::GetCapturedStdout();
    if (*r.why == '\0') {
      EXPECT_TRUE(st.ok()) << st.ToString();
    } else {
      // Searching backwards from position 0 can match only at the start, so this demands that the
      // message begin with the path and the reason.
      EXPECT_EQ(st.message().rfind(path_ + r.why, 0), 0u) << st.message();
      EXPECT_NE(st.message().find(r.fix), std::string::npos) << st.message();
    }
  }
}

// Both are turned away before any file is opened.
TEST_F(CodeTrustTest, NullOrEmptyPathIsNeverTrusted) {
  EXPECT_EQ(VerifyEngineSignature(nullptr), 0);
  EXPECT_EQ(VerifyEngineSignature(""), 0);
}

TEST_F(CodeTrustTest, ResigningReplacesTheOldSignature) {
  TestPki::WriteSigned(path_, kPayload, P().otherCompany);
  // The bytes read back still carry the first signature. Had it stayed in place as payload, the
  // check would pass all the same, but the signer must now be the maker.
  TestPki::WriteSigned(path_, TestPki::ReadFile(path_), P().good);
  EXPECT_EQ(Verify().first, 1);
  EXPECT_EQ(TestPki::ReadFile(path_).substr(0, kPayload.size()), kPayload);
}

TEST_F(CodeTrustTest, GetSignerInfoReadsNamesSerialAndOpusAttribute) {
  // The name is given in UTF-8, where c3 a9 is one letter, and must come back as the single UTF-16
  // unit 00e9. The link is expected as the more-info link, leaving the publisher link empty.
  plat::SigningOptions opts{"Lumo POS engine \xc3\xa9", "https://www.tavelin.com/lumo"};
  TestPki::WriteSigned(path_, kPayload, P().good, {}, opts);
  SignerInfo info;
  ASSERT_EQ(GetSignerInfo(path_.c_str(), info), 1);
  EXPECT_EQ(info.subjectName, lwtest::kTestSigner);
  EXPECT_EQ(info.issuerName, "Tavelin Test Root");
  EXPECT_EQ(info.serialNumber, (std::vector<u8>{0x12, 0x34, 0x56, 0x78, 0x90}));
  EXPECT_EQ(info.serialNumberLength, 5u);
  EXPECT_EQ(info.programName, u"Lumo POS engine \u00e9");
  EXPECT_EQ(info.moreInfoLink, u"https://www.tavelin.com/lumo");
  EXPECT_TRUE(info.publisherLink.empty());
}

TEST_F(CodeTrustTest, GetSignerInfoWithoutOpusOrSignature) {
  TestPki::WriteSigned(path_, kPayload, P().good);
  SignerInfo info;
  // The opus attribute is optional: the signer is read without it and its texts stay empty.
  ASSERT_EQ(GetSignerInfo(path_.c_str(), info), 1);
  EXPECT_TRUE(info.programName.empty());
  EXPECT_TRUE(info.moreInfoLink.empty());

  TestPki::WriteFile(path_, kPayload);
  SignerInfo none;
  // The fields are filled after the certificate has been read, so a failed call leaves the
  // caller's struct as it was.
  EXPECT_EQ(GetSignerInfo(path_.c_str(), none), 0);
  EXPECT_TRUE(none.subjectName.empty());
  EXPECT_EQ(GetSignerInfo((path_ + ".missing").c_str(), none), 0);
}

TEST_F(CodeTrustTest, DescriptorCheckReportsTheIdentityOfTheFileItRead) {
  TestPki::WriteSigned(path_, kPayload, P().good);
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  VerifiedFileId id;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(VerifyEngineSignatureFd(fd, path_.c_str(), &id), 1);
  ::testing::internal::GetCapturedStdout();
  // Reading the file changes neither its size nor its modification and change times, so the
  // identity taken before the check still holds after it.
  EXPECT_EQ(id, CurrentFileId(path_.c_str()));
  EXPECT_EQ(id, CurrentFileId(fd));

  // A file swapped in under the same name after the check is told apart.
  std::string other = path_ + ".other";
  TestPki::WriteSigned(other, kPayload, P().otherCompany);
  // The rename gives the name to another inode while the descriptor keeps the checked one, so a
  // lookup by path now yields a different identity.
  ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
  EXPECT_NE(id, CurrentFileId(path_.c_str()));
  ::close(fd);
}

}  // namespace
}  // namespace lw::launcher
