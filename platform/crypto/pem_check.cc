/*
 * Parses PEM texts with OpenSSL and turns what goes wrong into a Status with a readable reason.
 * Each check clears the error queue, wraps its text in a memory BIO and reads from that;
 * ossl::Failure and TakeErrorText then fetch the reason and empty the queue again. Nothing that
 * was parsed is handed back, only the verdict and the optional count or flag.
 */
#include "platform/crypto/pem_check.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/crypto/ossl_ptr.h"

namespace plat {
namespace {

// The BIO reads the string's own bytes and makes no copy, so text must outlive it.
ossl::Bio MemBio(const std::string& text) {
  return ossl::Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The pass-phrase callback: none is given, and that one was asked for is noted.
int NoPassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // A negative result makes OpenSSL abandon the key instead of trying an empty pass phrase.
  return -1;
}

const char* Ordinal(i32 n) {
  static const char* const kNames[] = {"first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth"};
  return n >= 1 && n <= 8 ? kNames[n - 1] : "next";
}

}  // namespace

Status CheckCertificatesPem(const std::string& pem, i32 least, i32* count) {
  if (count != nullptr) *count = 0;
  // Errors left by earlier calls on this thread would otherwise be taken for the reason of a
  // failure below.
  ERR_clear_error();
  ossl::Bio bio = MemBio(pem);
  if (!bio) return ossl::Failure("no memory for the certificate text");
  i32 n = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;  // NOLINT(runtime/int): OpenSSL's own type
    // Each successful read allocates name, header and data, which are freed further down before
    // any path leaves the loop or starts the next round.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long e = ERR_peek_last_error();  // NOLINT(runtime/int): OpenSSL's own type
      // OpenSSL reports the end of the text as an error too: no further start line. Any other
      // reason means a damaged block, whatever its type.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the end of the text
        break;
      }
      const std::string where = n == 0 ? "" : std::string(" after the ") + Ordinal(n) + " certificate";
      return Status::Error("a PEM block" + where + " cannot be read: " + ossl::TakeErrorText());
    }
    const std::string label = name;
    const bool isCert = label == PEM_STRING_X509 || label == PEM_STRING_X509_OLD || label == PEM_STRING_X509_TRUSTED;
    // d2i_X509 moves the pointer it is given, so it gets a copy and data still holds the address
    // to free.
    const unsigned char* p = data;
    ossl::Cert cert(isCert ? d2i_X509(nullptr, &p, length) : nullptr);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!isCert) continue;  // a key or parameters beside the certificates: passed over, as the signer does
    // Counted before the result is looked at, so that the message names the broken one: if the
    // second fails, n is 2.
    ++n;
    if (!cert) {
      return Status::Error(std::string("the ") + Ordinal(n) + " certificate cannot be read: " + ossl::TakeErrorText());
    }
  }
  // Set before the comparison with least, so a caller learns the number even when it is too small.
  // After an unreadable block it stays 0.
  if (count != nullptr) *count = n;
  if (n < least) {
    return Status::Error(n == 0 ? "it holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")"
                                : "it holds " + std::to_string(n) + " certificate(s), fewer than " + std::to_string(least));
  }
  return Status::Ok();
}

Status CheckPrivateKeyPem(const std::string& pem, bool* encrypted) {
  if (encrypted != nullptr) *encrypted = false;
  ERR_clear_error();
  ossl::Bio bio = MemBio(pem);
  bool asked = false;
  ossl::Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, &asked) : nullptr);
  if (key) {
    ERR_clear_error();
    return Status::Ok();
  }
  // The callback runs only for an encrypted key, so asked separates a protected key from one that
  // is damaged or absent.
  if (encrypted != nullptr) *encrypted = asked;
  if (asked) {
    ERR_clear_error();
    return Status::Error("the private key is protected by a pass phrase");
  }
  return Status::Error("no private key can be read: " + ossl::TakeErrorText());
}

Status CheckKeyMatchesCertificate(const std::string& certPem, const std::string& keyPem) {
  ERR_clear_error();
  ossl::Bio certBio = MemBio(certPem);
  ossl::Bio keyBio = MemBio(keyPem);
  // NoPassphrase writes through this pointer, so it must be given even though only the read result
  // counts here.
  bool asked = false;
  ossl::Cert cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  ossl::Key key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, &asked) : nullptr);
  if (!cert || !key) return ossl::Failure("the certificate or the key cannot be read");
  // Compares the certificate's public key with the public part of the private key; no signature is
  // made.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Status::Error("the private key does not belong to the certificate: " + ossl::TakeErrorText());
  }
  ERR_clear_error();
  return Status::Ok();
}

}  // namespace plat
