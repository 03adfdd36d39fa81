// Checking code signatures in the signed-file layout (signed_file_layout.h) with OpenSSL.
// Thread-safe: no shared state; each call uses its own objects and leaves this thread's OpenSSL
// error queue empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/opus_info.h"
#include "platform/crypto/trust_codes.h"
#include "platform/types.h"

namespace plat {

struct CodeTrustPolicy {
  // PEM text of the maker's root certificate(s): the only trust anchors. Empty trusts nothing. The
  // caller reads it from where only an administrator writes; nothing here reads a file of roots.
  std::string rootsPem;
  // SHA-256 fingerprints of certificates that are never trusted, anywhere in the chain, in any form
  // that NormalizeSha256Fingerprint reads. An entry that it cannot read distrusts every certificate.
  std::vector<std::string> distrustedSha256;
};

// A SHA-256 fingerprint as people write it: 64 hex digits in any case, with or without colons between
// the bytes, optionally behind "sha256:" (any case). The 64 lower-case digits; nullopt when `entry`
// is anything else.
std::optional<std::string> NormalizeSha256Fingerprint(std::string_view entry);

struct CodeCheck {
  u32 result = kTrustNoSignature;  // kTrustOk when the signature, the chain and the usage check out
  u32 lastError = 0;  // with kTrustNoSignature: kTrustNoSignature when no signature is present,
                      // another code when one is present but cannot be read
  std::string detail;  // the library's reason, for logs
  // Set when the policy itself could not be used (an unreadable distrust entry):
  // the reason, for a message to whoever looks after the settings.
  std::string policyProblem;
  // With kTrustOk: the simple display name of the certificate that was verified, taken from the same
  // parsed signature (never from a second read of the file).
  std::string signerSubject;
};

// Checks the file open at `fd` (read with pread; its offset is left alone): the appended signature
// must cover the bytes before it, the signing certificate must chain to a root of `policy`, be inside
// its validity period, carry the code-signing usage and appear in no distrust entry, and every
// certificate of the chain that limits its usage must allow code signing. An unreadable distrust entry
// fails the check with the reason in `detail`.
CodeCheck CheckCodeSignature(int fd, const CodeTrustPolicy& policy);

struct CodeSigner {
  OpusInfo opus;
  std::vector<u8> serialNumber;  // big-endian, as the certificate's DER stores it
  std::string issuerName;        // simple display name: CN, else OU, else O, else e-mail (UTF-8)
  std::string subjectName;
  bool certificateFound = false;
};

// Reads the first signer of the appended signature, without judging trust. false when the file
// carries no signature that can be read.
bool ReadSignerCertificate(int fd, CodeSigner* out);

}  // namespace plat
