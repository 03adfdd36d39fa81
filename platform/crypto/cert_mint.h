// Making keys and certificates: the signing tool's demo certificates and the test PKI.
// Thread-safe (no shared state). EC P-256 keys, SHA-256 signatures.
#pragma once

#include <string>

#include "platform/status.h"
#include "platform/types.h"

namespace plat {

struct CertProfile {
  std::string commonName;
  std::string organization;
  std::string organizationalUnit;
  std::string email;
  bool isCa = false;
  bool codeSigningUsage = true;  // extended key usage codeSigning (ignored for a CA)
  std::string caExtendedKeyUsage;  // a CA's extended key usage, e.g. "serverAuth"; empty: none (any use)
  i64 notBeforeOffset = -3600;   // seconds from now
  i64 notAfterOffset = 10LL * 365 * 86400;
  u64 serial = 1;
};

struct MintedCert {
  std::string certPem;
  std::string keyPem;  // PKCS#8, unencrypted
};

// Makes a key and a certificate for `profile`, signed by `issuer`, or self-signed when `issuer` is null.
Status MintCertificate(const CertProfile& profile, const MintedCert* issuer, MintedCert* out);

// SHA-256 fingerprint of the first certificate of a PEM text, lower-case hex; empty on failure.
std::string CertificateFingerprint(const std::string& certPem);

}  // namespace plat
