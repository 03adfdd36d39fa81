/*
 * Generates a fresh P-256 key, wraps it in an X.509 v3 certificate and returns both as PEM text.
 * MintCertificate works in a fixed order: key, validity and subject first, then the issuer name,
 * then the extensions, and the signature last because it covers all the rest. A MintedCert from
 * one call can be the issuer of the next, which is how a chain is built; ReadCert and ReadKey
 * parse its PEM back into OpenSSL objects.
 */
#include "platform/crypto/cert_mint.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/crypto/ossl_ptr.h"

namespace plat {
namespace {

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied out before the
// caller frees it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);  // NOLINT(runtime/int): OpenSSL's own type
  return std::string(data, static_cast<size_t>(n));
}

ossl::Cert ReadCert(const std::string& pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ossl::Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

ossl::Key ReadKey(const std::string& pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ossl::Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool AddEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return true;
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The context names both certificates because some values are computed from them: "hash" digests
// the subject's public key, and "keyid:always" copies the issuer's subject key identifier.
// X509_add_ext stores its own copy, so ext is freed whether or not the call succeeds.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Status MintCertificate(const CertProfile& profile, const MintedCert* issuer, MintedCert* out) {
  ossl::Key key(EVP_EC_gen("P-256"));
  if (!key) return ossl::Failure("EC key generation");
  ossl::Cert cert(X509_new());
  if (!cert) return ossl::Failure("X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), profile.serial);
  // Both offsets count from now: with the defaults, validity starts an hour ago and ends 315360000
  // seconds (3650 days) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.notAfterOffset);
  // The key must be in place before the extensions, since the subject key identifier is a hash of
  // it.
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!AddEntry(name, "emailAddress", profile.email) || !AddEntry(name, "O", profile.organization) ||
      !AddEntry(name, "OU", profile.organizationalUnit) || !AddEntry(name, "CN", profile.commonName))
    return ossl::Failure("subject name");

  ossl::Cert issuerCert;
  ossl::Key issuerKey;
  if (issuer) {
    issuerCert = ReadCert(issuer->certPem);
    issuerKey = ReadKey(issuer->keyPem);
    if (!issuerCert || !issuerKey) return ossl::Failure("issuer certificate or key");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509* signerCert = issuer ? issuerCert.get() : cert.get();
  bool ok = AddExt(cert.get(), signerCert, NID_subject_key_identifier, "hash");
  if (profile.isCa) {
    ok = ok && AddExt(cert.get(), signerCert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signerCert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         (profile.caExtendedKeyUsage.empty() ||
          AddExt(cert.get(), signerCert, NID_ext_key_usage, profile.caExtendedKeyUsage.c_str()));
  } else {
    ok = ok && AddExt(cert.get(), signerCert, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signerCert, NID_key_usage, "critical,digitalSignature") &&
         (!profile.codeSigningUsage || AddExt(cert.get(), signerCert, NID_ext_key_usage, "codeSigning"));
  }
  // Fails if the issuer carries no subject key identifier; certificates minted here get one above.
  if (issuer) ok = ok && AddExt(cert.get(), signerCert, NID_authority_key_identifier, "keyid:always");
  if (!ok) return ossl::Failure("certificate extensions");
  // X509_sign returns the signature's size, so zero is the failure value.
  if (X509_sign(cert.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) == 0) return ossl::Failure("X509_sign");

  ossl::Bio certBio(BIO_new(BIO_s_mem()));
  ossl::Bio keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return ossl::Failure("PEM output");
  // out is written only once nothing can fail any more, so an error leaves it untouched.
  out->certPem = BioText(certBio.get());
  out->keyPem = BioText(keyBio.get());
  return Status::Ok();
}

std::string CertificateFingerprint(const std::string& certPem) {
  ossl::Cert cert = ReadCert(certPem);
  return cert ? ossl::Sha256Fingerprint(cert.get()) : std::string();
}

}  // namespace plat
