/*
 * Maps the numeric result of a signature check to a pair of fixed texts, one for what happened and
 * one for what to do. It is a single switch without state, and the texts are string literals, so
 * the returned pointers stay valid for the whole run and must not be freed.
 */
#include "platform/crypto/trust_texts.h"

#include "platform/crypto/trust_codes.h"

namespace plat {

// lastError is looked at for kTrustNoSignature alone; with every other result it has no effect on
// the words.
TrustResultWords DescribeTrustResult(u32 result, u32 lastError) {
  switch (result) {
    case kTrustOk:
      return {"the signature verifies and its signer chains to a trusted root", ""};
    case kTrustNoSignature:
      // "No signature" is also the result when the file could not be opened or its signature could
      // not be parsed. The last error separates these, so that nobody is told to sign a file that
      // is merely missing.
      if (lastError == kCryptFileError) {
        return {"the file cannot be read", "check that the file exists and can be read"};
      }
      if (lastError == kCryptAsn1BadTag) {
        return {"the file ends in a signature that cannot be read (damaged, or not made by a signing tool of "
                "this layout)",
                "sign the file again"};
      }
      // Reached with any other last error, 0 included.
      return {"the file carries no signature", "sign it (lumo-sign sign), or install the signed copy"};
    case kTrustBadDigest:
      return {"the file was changed after it was signed: its content does not match the signature",
              "install the file as the maker signed it, or sign the changed file again"};
    case kCertExpired:
      return {"a certificate of the signature is outside its validity period (expired, or not yet valid)",
              "sign with a certificate that is valid now, and check the computer's clock"};
    case kCertUntrustedRoot:
      return {"the signer's certificate does not chain to a trusted root",
              "sign with a certificate issued under the maker's root (with --chain holding any intermediate CA "
              "certificates), and check that the roots given are the maker's"};
    // Differs from the case above in its advice: here only the intermediate certificates are
    // named, there the issuing root as well.
    case kCertChaining:
      return {"no chain from the signer's certificate to a trusted root can be built",
              "sign with --chain holding the intermediate CA certificates"};
    case kCertWrongUsage:
      return {"the signing certificate, or a CA certificate above it, does not allow code signing",
              "sign with a certificate whose extended key usage includes code signing"};
    case kTrustExplicitDistrust:
      return {"a certificate of the signature is on the distrust list",
              "sign with a certificate that is not distrusted"};
    case kTrustCertSignature:
      return {"a certificate of the chain carries a signature that does not verify",
              "sign again with certificates as their issuer made them"};
    // The same two codes are handled here as results in their own right, apart from their use as a
    // last error above.
    case kCryptAsn1BadTag:
      return {"the signature cannot be read", "sign the file again"};
    case kCryptFileError:
      return {"the file cannot be read", "check that the file exists and can be read"};
    // These known codes share the general words with unknown ones. A new code in trust_codes.h
    // lands here too until it gets its own case.
    case kTrustProviderUnknown:
    case kTrustSubjectFormUnknown:
    case kTrustSubjectNotTrusted:
    case kCryptSecuritySettings:
    default:
      return {"the signature is not trusted", "sign the file again with the maker's signing certificate"};
  }
}

}  // namespace plat
