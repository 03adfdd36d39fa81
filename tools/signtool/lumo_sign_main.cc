// lumo-sign: the signing tool of the release and the demo.
//
//   lumo-sign sign --cert CERT.pem --key KEY.pem [--chain CA.pem] [--program NAME] [--link URL]
//                  [--out OUT] FILE
//       Signs FILE (an existing signature is replaced) and writes it to OUT, or back to FILE.
//   lumo-sign verify --root ROOTS.pem [--signer NAME] FILE
//       Checks FILE as the launcher does; exit status 0 when trusted (and, with --signer, signed by NAME).
//   lumo-sign mint-demo DIR [--signer NAME]
//       Writes a fresh demo root (root.pem), signing certificate (signer.pem) and its key (signer.key).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto/cert_mint.h"
#include "platform/crypto/code_signer.h"
#include "platform/crypto/code_verifier.h"
#include "platform/crypto/pem_check.h"
#include "platform/crypto/trust_texts.h"
#include "platform/unique_fd.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: lumo-sign sign --cert CERT --key KEY [--chain CA] [--program NAME] [--link URL] [--out OUT] FILE\n"
               "       lumo-sign verify --root ROOTS [--signer NAME] FILE\n"
               "       lumo-sign mint-demo DIR [--signer NAME]\n");
  return 2;
}

bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// One refusal: the file, the reason, and what to do. Returns the exit status 1.
int Refuse(const std::string& file, const std::string& reason, const std::string& advice) {
  std::fprintf(stderr, "lumo-sign: %s: %s\n  %s\n", file.c_str(), reason.c_str(), advice.c_str());
  return 1;
}

// Reads an option's file; false after saying why it cannot be read.
bool ReadOptionFile(const std::string& option, const std::string& path, std::string* text) {
  errno = 0;
  if (ReadText(path, text)) return true;
  const int err = errno;
  Refuse(path, std::string("cannot read the ") + option + " file: " + (err != 0 ? std::strerror(err) : "read error"),
         "give --" + option + " a file this user can read");
  return false;
}

bool WriteText(const std::string& path, const std::string& text, mode_t mode) {
  plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return false;
  bool ok = ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fchmod(fd.Get(), mode) == 0 && ok;
  return fd.Close() && ok;
}

// Options of the form --name VALUE, and the remaining positional arguments.
bool ParseArgs(int argc, char** argv, int from, std::map<std::string, std::string>* opts,
               std::vector<std::string>* rest) {
  for (int i = from; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0) {
      if (i + 1 >= argc) return false;
      (*opts)[argv[i] + 2] = argv[i + 1];
      ++i;
    } else {
      rest->push_back(argv[i]);
    }
  }
  return true;
}

int Sign(std::map<std::string, std::string>& o, const std::vector<std::string>& rest) {
  if (rest.size() != 1 || !o.count("cert") || !o.count("key")) return Usage();
  plat::SigningIdentity id;
  if (!ReadOptionFile("cert", o["cert"], &id.certPem) || !ReadOptionFile("key", o["key"], &id.keyPem) ||
      (o.count("chain") && !ReadOptionFile("chain", o["chain"], &id.chainPem))) {
    return 1;
  }
  // Each file checked on its own first, so that a refusal names the one that is wrong.
  plat::Status st = plat::CheckCertificatesPem(id.certPem, 1, nullptr);
  if (!st.ok()) {
    return Refuse(o["cert"], "not a signing certificate: " + st.message(),
                  "give --cert the signing certificate in PEM form (\"-----BEGIN CERTIFICATE-----\")");
  }
  bool encrypted = false;
  st = plat::CheckPrivateKeyPem(id.keyPem, &encrypted);
  if (!st.ok()) {
    return Refuse(o["key"], st.message(),
                  encrypted ? "lumo-sign takes a key without a pass phrase: write one, e.g. with "
                              "`openssl pkey -in KEY -out KEY.plain`, and keep it where only you can read it"
                            : "give --key the certificate's private key in PEM form (\"-----BEGIN PRIVATE KEY-----\")");
  }
  st = plat::CheckKeyMatchesCertificate(id.certPem, id.keyPem);
  if (!st.ok()) {
    return Refuse(o["key"], st.message(), "give --key the private key that was made with the certificate in " + o["cert"]);
  }
  if (o.count("chain")) {
    st = plat::CheckCertificatesPem(id.chainPem, 1, nullptr);
    if (!st.ok()) {
      return Refuse(o["chain"], "not a chain of certificates: " + st.message(),
                    "give --chain the intermediate CA certificates in PEM form, or leave it out");
    }
  }
  plat::SigningOptions opts{o["program"], o["link"]};
  std::string out = o.count("out") ? o["out"] : rest[0];
  st = plat::SignFile(rest[0], out, id, opts);
  if (!st.ok()) {
    return Refuse(rest[0], "cannot be signed into " + out + ": " + st.ToString(),
                  "check that the file can be read and that the folder of " + out + " can be written");
  }
  return 0;
}

int Verify(std::map<std::string, std::string>& o, const std::vector<std::string>& rest) {
  if (rest.size() != 1 || !o.count("root")) return Usage();
  std::string roots;
  if (!ReadOptionFile("root", o["root"], &roots)) return 1;
  plat::Status st = plat::CheckCertificatesPem(roots, 1, nullptr);
  if (!st.ok()) {
    return Refuse(o["root"], "not a file of root certificates: " + st.message(),
                  "give --root the maker's root certificate(s) in PEM form");
  }
  plat::UniqueFd fd(::open(rest[0].c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    return Refuse(rest[0], std::string("cannot open the file to check: ") + std::strerror(err),
                  "name a file this user can read");
  }
  plat::CodeCheck check = plat::CheckCodeSignature(fd.Get(), plat::CodeTrustPolicy{roots, {}});
  plat::CodeSigner signer;
  bool haveSigner = plat::ReadSignerCertificate(fd.Get(), &signer);
  fd.Reset();
  const plat::TrustResultWords words = plat::DescribeTrustResult(check.result, check.lastError);
  std::printf("%s: %s\n", rest[0].c_str(), words.meaning);
  if (haveSigner) std::printf("signer \"%s\", issuer \"%s\"\n", signer.subjectName.c_str(), signer.issuerName.c_str());
  std::printf("result 0x%08" PRIx32 " (last error 0x%08" PRIx32 ")%s%s\n", check.result, check.lastError,
              check.detail.empty() ? "" : ": ", check.detail.c_str());
  if (check.result != plat::kTrustOk) {
    std::printf("what to do: %s\n", words.advice);
    return 1;
  }
  if (o.count("signer") && (!haveSigner || signer.subjectName != o["signer"])) {
    std::printf("the signer is not \"%s\"\nwhat to do: sign with the certificate of \"%s\", or name the signer "
                "the file carries\n",
                o["signer"].c_str(), o["signer"].c_str());
    return 1;
  }
  return 0;
}

int MintDemo(std::map<std::string, std::string>& o, const std::vector<std::string>& rest) {
  if (rest.size() != 1) return Usage();
  const std::string& dir = rest[0];
  ::mkdir(dir.c_str(), 0755);
  plat::CertProfile rootProfile;
  rootProfile.commonName = "Tavelin Demo Code Signing Root";
  rootProfile.isCa = true;
  plat::CertProfile leafProfile;
  leafProfile.commonName = o.count("signer") ? o["signer"] : "Tavelin Ltd";
  leafProfile.organization = "Tavelin";
  leafProfile.serial = 2;
  plat::MintedCert root, leaf;
  plat::Status st = plat::MintCertificate(rootProfile, nullptr, &root);
  if (st.ok()) st = plat::MintCertificate(leafProfile, &root, &leaf);
  if (!st.ok()) {
    std::fprintf(stderr, "lumo-sign: %s\n", st.ToString().c_str());
    return 1;
  }
  // The root's key is not kept: the demo root can sign nothing more after this run.
  if (!WriteText(dir + "/signer.key", leaf.keyPem, 0600) || !WriteText(dir + "/signer.pem", leaf.certPem, 0644) ||
      !WriteText(dir + "/root.pem", root.certPem, 0644)) {
    std::perror(dir.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
  if (!ParseArgs(argc, argv, 2, &opts, &rest)) return Usage();
  std::string cmd = argv[1];
  if (cmd == "sign") return Sign(opts, rest);
  if (cmd == "verify") return Verify(opts, rest);
  if (cmd == "mint-demo") return MintDemo(opts, rest);
  return Usage();
}
