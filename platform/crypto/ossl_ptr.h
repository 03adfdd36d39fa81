// Owning pointers for the OpenSSL objects the crypto stand-ins use, so that every road frees them.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/status.h"

namespace plat::ossl {

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};

using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Obj = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;

inline void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<FreeCertStack>>;

// Text of the most recent error on this thread's OpenSSL queue, then the queue is emptied.
std::string TakeErrorText();

// A failed step `what`, with the text OpenSSL queued for it (the queue is emptied).
Status Failure(const char* what);

// The SHA-256 fingerprint of a certificate in lower-case hex; empty when it cannot be made.
std::string Sha256Fingerprint(X509* cert);

}  // namespace plat::ossl
