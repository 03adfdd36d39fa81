// A throw-away PKI for tests of the code-signature check, minted at run time (no key is stored in the
// tree): the maker's root, leaves for every verdict, and helpers that write signed, unsigned and
// damaged copies of a payload into a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto/cert_mint.h"
#include "platform/crypto/code_signer.h"

namespace lwtest {

inline constexpr const char* kTestSigner = "Tavelin Ltd";

struct TestPki {
  plat::MintedCert root;           // the trusted root
  plat::MintedCert intermediate;   // a CA under the root
  plat::MintedCert foreignRoot;    // a root nobody trusts
  plat::MintedCert good;           // the maker, directly under the root
  plat::MintedCert viaIntermediate;
  plat::MintedCert otherCompany;
  plat::MintedCert caseDiffers;
  plat::MintedCert foreignLeaf;    // the maker's name under the foreign root
  plat::MintedCert expired;
  plat::MintedCert noCodeSigning;
  plat::MintedCert orgOnly;        // no CN: the display name comes from O
  plat::MintedCert serverAuthCa;   // a CA under the root limited to server authentication
  plat::MintedCert viaServerAuthCa;  // a code-signing leaf of the maker's name under that CA
  std::string dir;                 // temporary folder of this process's PKI files
  std::string rootPath;            // PEM of `root`

  static const TestPki& Get() {
    static const TestPki pki = Make();
    return pki;
  }

  static plat::MintedCert Mint(const plat::CertProfile& profile, const plat::MintedCert* issuer) {
    plat::MintedCert out;
    plat::Status st = plat::MintCertificate(profile, issuer, &out);
    EXPECT_TRUE(st.ok()) << st.ToString();
    return out;
  }

 private:
  static TestPki Make() {
    TestPki p;
    auto ca = [](const char* cn, u64 serial) {
      plat::CertProfile s;
      s.commonName = cn;
      s.isCa = true;
      s.serial = serial;
      return s;
    };
    auto leaf = [](const char* cn, u64 serial) {
      plat::CertProfile s;
      s.commonName = cn;
      s.organization = "Tavelin";
      s.serial = serial;
      return s;
    };
    p.root = Mint(ca("Tavelin Test Root", 1), nullptr);
    p.intermediate = Mint(ca("Tavelin Test Signing CA", 2), &p.root);
    p.foreignRoot = Mint(ca("Somebody Else Root", 3), nullptr);
    p.good = Mint(leaf(kTestSigner, 0x1234567890ULL), &p.root);
    p.viaIntermediate = Mint(leaf(kTestSigner, 11), &p.intermediate);
    p.otherCompany = Mint(leaf("Other Company Ltd", 12), &p.root);
    p.caseDiffers = Mint(leaf("TAVELIN LTD", 13), &p.root);
    p.foreignLeaf = Mint(leaf(kTestSigner, 14), &p.foreignRoot);
    plat::CertProfile exp = leaf(kTestSigner, 15);
    exp.notBeforeOffset = -10 * 86400;
    exp.notAfterOffset = -86400;
    p.expired = Mint(exp, &p.root);
    plat::CertProfile noEku = leaf(kTestSigner, 16);
    noEku.codeSigningUsage = false;
    p.noCodeSigning = Mint(noEku, &p.root);
    plat::CertProfile org;
    org.organization = kTestSigner;
    org.serial = 17;
    p.orgOnly = Mint(org, &p.root);
    plat::CertProfile serverCa = ca("Tavelin Test Web CA", 18);
    serverCa.caExtendedKeyUsage = "serverAuth";
    p.serverAuthCa = Mint(serverCa, &p.root);
    p.viaServerAuthCa = Mint(leaf(kTestSigner, 19), &p.serverAuthCa);

    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/lw_pki_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) p.dir = buf.data();
    static std::string dirToRemove;
    dirToRemove = p.dir;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dirToRemove, ec);
    });
    p.rootPath = p.dir + "/root.pem";
    WriteFile(p.rootPath, p.root.certPem);
    return p;
  }

 public:
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Writes `payload` signed by `leaf` (carrying `chain`) to `path`.
  static void WriteSigned(const std::string& path, const std::string& payload, const plat::MintedCert& leaf,
                          const std::string& chain = {}, const plat::SigningOptions& options = {}) {
    WriteFile(path, payload);
    plat::SigningIdentity id{leaf.certPem, leaf.keyPem, chain};
    plat::Status st = plat::SignFile(path, path, id, options);
    ASSERT_TRUE(st.ok()) << st.ToString();
  }
};

}  // namespace lwtest
