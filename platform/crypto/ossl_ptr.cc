/*
 * Turns OpenSSL's queued errors into text or a Status, and certificates into hex digests.
 */
#include "platform/crypto/ossl_ptr.h"

#include <openssl/err.h>

namespace plat::ossl {

std::string TakeErrorText() {
  unsigned long e = ERR_peek_last_error();  // NOLINT(runtime/int): OpenSSL's own type
  std::string text;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  // Emptied even when nothing was queued, so that a later failure cannot pick up an old reason.
  ERR_clear_error();
  return text;
}

Status Failure(const char* what) { return Status::Error(std::string(what) + ": " + TakeErrorText()); }

std::string Sha256Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) {
    ERR_clear_error();
    return {};
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xAF becomes "af".
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 15]);
  }
  return hex;
}

}  // namespace plat::ossl
