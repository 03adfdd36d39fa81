/*
 * Builds a detached CMS signature over a byte range and writes files that carry it at their end.
 * SignFile reads the whole input, cuts off a signature found by UnsignedLength, has SignBytes sign
 * what is left, and writes payload, DER and tail in that order. The tail comes last because a
 * reader starts from the end of the file and works back to the other two parts.
 */
#include "platform/crypto/code_signer.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/crypto/opus_info.h"
#include "platform/crypto/ossl_ptr.h"
#include "platform/crypto/signed_file_layout.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace plat {
namespace {

ossl::Bio MemBio(const std::string& text) {
  return ossl::Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

Status SignBytes(const u8* data, size_t length, const SigningIdentity& identity, const SigningOptions& options,
                 std::vector<u8>* der) {
  ossl::Bio certBio = MemBio(identity.certPem);
  ossl::Bio keyBio = MemBio(identity.keyPem);
  ossl::Cert cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  ossl::Key key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || !key) return ossl::Failure("signing certificate or key");

  // CMS_PARTIAL keeps the message open so that the signer, the chain and the opus attribute can be
  // added before CMS_final computes the signature. CMS_BINARY stops line-ending translation, which
  // would change the digest, and CMS_DETACHED leaves the content out of the DER.
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL | CMS_NOSMIMECAP;
  ossl::Cms cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) return ossl::Failure("CMS_sign");
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags);
  if (!si) return ossl::Failure("CMS_add1_signer");

  if (!identity.chainPem.empty()) {
    ossl::Bio chainBio = MemBio(identity.chainPem);
    while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
      ossl::Cert owned(extra);
      if (CMS_add1_cert(cms.get(), extra) != 1) return ossl::Failure("CMS_add1_cert");
    }
    ERR_clear_error();  // the end of the PEM text is reported as an error
  }

  // This has to happen before CMS_final, because signed attributes are part of what the signature
  // covers.
  if (!options.programName.empty() || !options.moreInfoUrl.empty()) {
    std::vector<u8> opus;
    if (!EncodeOpusInfo(options.programName, options.moreInfoUrl, &opus))
      return Status::Error("the link must be ASCII");
    ossl::Obj oid(OBJ_txt2obj(kOpusInfoOid, 1));
    if (!oid || CMS_signed_add1_attr_by_OBJ(si, oid.get(), V_ASN1_SEQUENCE, opus.data(),
                                            static_cast<int>(opus.size())) != 1)
      return ossl::Failure("opus attribute");
  }

  static const u8 kNothing = 0;  // a memory BIO needs an address even for no bytes
  // BIO_new_mem_buf takes an int length, so a larger size would not survive the cast below.
  if (length > INT32_MAX) return Status::Error("content too large to sign");
  ossl::Bio content(BIO_new_mem_buf(length ? data : &kNothing, static_cast<int>(length)));
  if (!content) return ossl::Failure("content BIO");
  if (CMS_final(cms.get(), content.get(), nullptr, flags) != 1) return ossl::Failure("CMS_final");

  unsigned char* out = nullptr;
  int n = i2d_CMS_ContentInfo(cms.get(), &out);
  if (n <= 0) return ossl::Failure("i2d_CMS_ContentInfo");
  der->assign(out, out + n);
  OPENSSL_free(out);
  return Status::Ok();
}

// A tail that is absent or malformed makes the whole content count as unsigned. For 3000 payload
// bytes followed by a valid DER block and tail, the result is 3000.
size_t UnsignedLength(const std::vector<u8>& content) {
  if (content.size() < kSignatureTailSize) return content.size();
  SignatureSpan span;
  const u8* tail = content.data() + content.size() - kSignatureTailSize;
  if (ParseSignatureTail(tail, kSignatureTailSize, content.size(), &span) != SignatureTail::kOk)
    return content.size();
  return static_cast<size_t>(span.payloadLength);
}

Status SignFile(const std::string& inPath, const std::string& outPath, const SigningIdentity& identity,
                const SigningOptions& options) {
  std::ifstream in(inPath, std::ios::binary);
  if (!in) return Status::FromErrno(errno, "open " + inPath);
  std::vector<u8> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Status::FromErrno(errno, "read " + inPath);
  // Signing a signed file again therefore replaces its signature instead of covering the old one.
  content.resize(UnsignedLength(content));

  std::vector<u8> der;
  Status st = SignBytes(content.data(), content.size(), identity, options, &der);
  if (!st.ok()) return st;
  std::vector<u8> tail = BuildSignatureTail(static_cast<u32>(der.size()));

  struct stat sb {};
  mode_t mode = ::stat(inPath.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0644;
  // The temporary file shares the output's directory, so rename stays within one file system and
  // swaps the file in atomically. As the input is already in memory, inPath and outPath may be the
  // same.
  std::string tmp = outPath + ".signing";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return ErrnoStatus("create " + tmp);
  bool ok = true;
  for (const std::vector<u8>* part : {&content, &der, &tail}) ok = ok && WriteAll(fd.Get(), part->data(), part->size());
  // Flushed before the rename, so that a crash cannot leave the final name on a file whose data
  // never reached the disk.
  ok = ok && ::fsync(fd.Get()) == 0;
  // Saved now because closing the descriptor may overwrite errno; a failed rename stores its own
  // value before unlink runs.
  int err = errno;
  fd.Reset();
  if (!ok || ::rename(tmp.c_str(), outPath.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Status::FromErrno(err, "write " + outPath);
  }
  return Status::Ok();
}

}  // namespace plat
