#include "platform/crypto/code_verifier.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/crypto/ossl_ptr.h"
#include "platform/crypto/signed_file_layout.h"

namespace plat {
namespace {

// A signature block larger than this is not one we made: refuse it rather than allocate for it.
constexpr u64 kMaxSignatureLength = 1u << 20;
// Read the signed bytes in pieces large enough that the digest, not the system calls, is the cost, and
// small enough to stay in the processor's cache until the digest has copied them out.
constexpr size_t kReadChunk = 64u << 10;
// A file of root certificates larger than this is not ours.
constexpr size_t kMaxRootText = 4u << 20;

bool ReadAt(int fd, u8* buf, size_t length, u64 offset) {
  while (length > 0) {
    ssize_t n = ::pread(fd, buf, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<u64>(n);
  }
  return true;
}

// A read-only source BIO over the byte range [0, end) of a descriptor, with its own large buffer.
struct RangeSource {
  int fd;
  u64 offset;
  u64 end;
  std::vector<u8> buffer;
  size_t bufPos = 0;
  size_t bufLen = 0;
  bool failed = false;
};

int RangeRead(BIO* bio, char* out, int size) {
  auto* src = static_cast<RangeSource*>(BIO_get_data(bio));
  if (size <= 0) return 0;
  if (src->bufPos == src->bufLen) {
    u64 left = src->end - src->offset;
    if (left == 0) return 0;
    size_t want = static_cast<size_t>(std::min<u64>(left, src->buffer.size()));
    if (!ReadAt(src->fd, src->buffer.data(), want, src->offset)) {
      src->failed = true;
      return -1;
    }
    src->offset += want;
    src->bufPos = 0;
    src->bufLen = want;
  }
  size_t n = std::min(static_cast<size_t>(size), src->bufLen - src->bufPos);
  std::memcpy(out, src->buffer.data() + src->bufPos, n);
  src->bufPos += n;
  return static_cast<int>(n);
}

long RangeCtrl(BIO* bio, int cmd, long, void*) {  // NOLINT(runtime/int): OpenSSL's callback type
  auto* src = static_cast<RangeSource*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_EOF: return src->offset == src->end && src->bufPos == src->bufLen;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

const BIO_METHOD* RangeMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "file range");
    BIO_meth_set_read(m, RangeRead);
    BIO_meth_set_ctrl(m, RangeCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The parsed signature of a file, or the reason there is none.
struct Loaded {
  u32 result = kTrustNoSignature;
  u32 lastError = kTrustNoSignature;
  SignatureSpan span;
  ossl::Cms cms;
};

Loaded LoadSignature(int fd) {
  Loaded out;
  struct stat sb {};
  if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    out.lastError = kCryptFileError;
    return out;
  }
  u64 size = static_cast<u64>(sb.st_size);
  u8 tail[kSignatureTailSize];
  if (size < kSignatureTailSize) return out;  // too short to carry a signature: not signed
  if (!ReadAt(fd, tail, sizeof tail, size - sizeof tail)) {
    out.lastError = kCryptFileError;
    return out;
  }
  switch (ParseSignatureTail(tail, sizeof tail, size, &out.span)) {
    case SignatureTail::kNone: return out;
    case SignatureTail::kMalformed: out.lastError = kCryptAsn1BadTag; return out;
    case SignatureTail::kOk: break;
  }
  if (out.span.signatureLength > kMaxSignatureLength) {
    out.lastError = kCryptAsn1BadTag;
    return out;
  }
  std::vector<u8> der(static_cast<size_t>(out.span.signatureLength));
  if (!ReadAt(fd, der.data(), der.size(), out.span.payloadLength)) {
    out.lastError = kCryptFileError;
    return out;
  }
  const unsigned char* p = der.data();
  out.cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));  // NOLINT(runtime/int)
  // The block must be exactly one SignedData that ends where the descriptor begins.
  if (!out.cms || p != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(out.cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(out.cms.get()) != 1 || sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(out.cms.get())) < 1) {
    out.cms.reset();
    out.lastError = kCryptAsn1BadTag;
    return out;
  }
  out.result = kTrustOk;
  out.lastError = 0;
  return out;
}

u32 MapChainError(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kCertExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kCertUntrustedRoot;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return kTrustCertSignature;
    case X509_V_ERR_INVALID_PURPOSE:
      return kCertWrongUsage;
    default:
      return kCertChaining;
  }
}

// The roots as the caller read them (from where only an administrator writes); no file is read here.
ossl::Store LoadRoots(const std::string& pem) {
  ossl::Store store(X509_STORE_new());
  ossl::Bio bio(pem.empty() || pem.size() > kMaxRootText ? nullptr
                                                          : BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (store && bio) {
    ossl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    X509_STORE_add_cert(store.get(), cert.get());
  }
  ERR_clear_error();
  return store;
}

// Every certificate of the chain that names the usages it allows must allow code signing, so that a CA
// limited to, say, server authentication cannot issue a signer of code. A certificate without the
// extension allows every usage.
bool ChainAllowsCodeSigning(STACK_OF(X509) * chain) {
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) continue;
    if (!(X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU))) return false;
  }
  return true;
}

bool HasCodeSigningUsage(X509* leaf) {
  u32 flags = X509_get_extension_flags(leaf);
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN)) return false;
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE)) return false;
  return true;
}

std::string SimpleDisplayName(const X509_NAME* name) {
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0) continue;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx)));
    if (n < 0) continue;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return text;
  }
  return {};
}

}  // namespace

std::optional<std::string> NormalizeSha256Fingerprint(std::string_view entry) {
  if (entry.size() >= 7 && strncasecmp(entry.data(), "sha256:", 7) == 0) entry.remove_prefix(7);
  std::string hex;
  bool lastWasColon = true;  // no colon first, none doubled
  for (char c : entry) {
    if (c == ':') {
      if (lastWasColon || hex.size() % 2 != 0) return std::nullopt;
      lastWasColon = true;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    lastWasColon = false;
  }
  if (hex.size() != 64 || (lastWasColon && !entry.empty() && entry.back() == ':')) return std::nullopt;
  return hex;
}

CodeCheck CheckCodeSignature(int fd, const CodeTrustPolicy& policy) {
  CodeCheck check;
  Loaded sig = LoadSignature(fd);
  if (!sig.cms) {
    check.result = sig.result;
    check.lastError = sig.lastError;
    ERR_clear_error();
    return check;
  }

  // Content digest and signature first; the chain is judged below against our own roots only.
  RangeSource src{fd, 0, sig.span.payloadLength,
                  std::vector<u8>(static_cast<size_t>(std::clamp<u64>(sig.span.payloadLength, 1, kReadChunk)))};
  ossl::Bio content(BIO_new(RangeMethod()));
  if (!content) {
    check.lastError = kCryptFileError;
    check.detail = ossl::TakeErrorText();
    return check;
  }
  BIO_set_data(content.get(), &src);
  if (CMS_verify(sig.cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    int reason = ERR_GET_REASON(ERR_peek_last_error());
    check.detail = ossl::TakeErrorText();
    if (src.failed) {
      check.lastError = kCryptFileError;
    } else if (reason == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND || reason == CMS_R_NO_SIGNERS) {
      check.lastError = kCryptAsn1BadTag;  // present but unreadable: no certificate to check it with
    } else {
      check.result = kTrustBadDigest;
      check.lastError = kTrustBadDigest;
    }
    return check;
  }

  STACK_OF(X509)* signers = CMS_get0_signers(sig.cms.get());
  X509* leaf = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  if (signers) sk_X509_free(signers);  // the stack only; the certificates belong to the message
  if (!leaf) {
    check.lastError = kCryptAsn1BadTag;
    ERR_clear_error();
    return check;
  }

  // A distrust list that cannot be read trusts nothing: an entry meant to stop a certificate must not
  // be passed over because of how it was written.
  std::vector<std::string> distrusted;
  for (const std::string& entry : policy.distrustedSha256) {
    std::optional<std::string> fp = NormalizeSha256Fingerprint(entry);
    if (!fp) {
      check.result = kTrustExplicitDistrust;
      check.lastError = kTrustExplicitDistrust;
      check.policyProblem = "distrust entry \"" + entry + "\" is not a SHA-256 fingerprint; nothing is trusted";
      check.detail = check.policyProblem;
      ERR_clear_error();
      return check;
    }
    distrusted.push_back(*fp);
  }

  ossl::Store store = LoadRoots(policy.rootsPem);
  ossl::CertStack carried(CMS_get1_certs(sig.cms.get()));
  ossl::StoreCtx ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, carried.get()) != 1) {
    check.result = kCertChaining;
    check.lastError = kCertChaining;
    check.detail = ossl::TakeErrorText();
    return check;
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    check.result = MapChainError(err);
    check.lastError = check.result;
    check.detail = X509_verify_cert_error_string(err);
    ERR_clear_error();
    return check;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  if (!distrusted.empty()) {
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      std::string fp = ossl::Sha256Fingerprint(sk_X509_value(chain, i));
      for (const std::string& bad : distrusted) {
        if (fp.empty() || fp == bad) {
          check.result = kTrustExplicitDistrust;
          check.lastError = kTrustExplicitDistrust;
          ERR_clear_error();
          return check;
        }
      }
    }
  }
  if (!HasCodeSigningUsage(leaf) || !ChainAllowsCodeSigning(chain)) {
    check.result = kCertWrongUsage;
    check.lastError = kCertWrongUsage;
    ERR_clear_error();
    return check;
  }
  ERR_clear_error();
  check.result = kTrustOk;
  check.lastError = 0;
  check.signerSubject = SimpleDisplayName(X509_get_subject_name(leaf));
  return check;
}

bool ReadSignerCertificate(int fd, CodeSigner* out) {
  Loaded sig = LoadSignature(fd);
  if (!sig.cms) {
    ERR_clear_error();
    return false;
  }
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(sig.cms.get()), 0);

  ossl::Obj oid(OBJ_txt2obj(kOpusInfoOid, 1));
  int idx = oid ? CMS_signed_get_attr_by_OBJ(si, oid.get(), -1) : -1;
  if (idx >= 0) {
    X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, idx);
    ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    if (value && value->type == V_ASN1_SEQUENCE && value->value.sequence) {
      OpusInfo opus;
      // A damaged opus attribute leaves the fields empty, as a failed decode did before.
      if (ReadOpusInfo(value->value.sequence->data, static_cast<size_t>(value->value.sequence->length), &opus))
        out->opus = std::move(opus);
    }
  }

  ossl::CertStack certs(CMS_get1_certs(sig.cms.get()));
  for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
    X509* cert = sk_X509_value(certs.get(), i);
    if (CMS_SignerInfo_cert_cmp(si, cert) != 0) continue;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    out->serialNumber.assign(serial->data, serial->data + serial->length);
    out->issuerName = SimpleDisplayName(X509_get_issuer_name(cert));
    out->subjectName = SimpleDisplayName(X509_get_subject_name(cert));
    out->certificateFound = true;
    break;
  }
  ERR_clear_error();
  return true;
}

}  // namespace plat
