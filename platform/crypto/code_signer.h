// Making code signatures: a detached CMS SignedData over a file's bytes, appended in the signed-file
// layout (signed_file_layout.h). Used by the signing tool and by tests. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"

namespace plat {

struct SigningIdentity {
  std::string certPem;   // the signing certificate
  std::string keyPem;    // its private key
  std::string chainPem;  // intermediate certificates to carry in the signature (may be empty)
};

struct SigningOptions {
  std::string programName;  // UTF-8; carried in the signed opus attribute
  std::string moreInfoUrl;  // ASCII URL; carried in the signed opus attribute
};

// DER of a detached SHA-256 CMS SignedData over `length` bytes at `data`.
Status SignBytes(const u8* data, size_t length, const SigningIdentity& identity, const SigningOptions& options,
                 std::vector<u8>* der);

// The bytes of `content` without an appended signature, when it carries one (else all of them).
size_t UnsignedLength(const std::vector<u8>& content);

// Reads `inPath`, drops a signature it already carries, signs the rest and writes the signed file to
// `outPath` (a temporary file beside it, renamed over it; mode of the input kept).
Status SignFile(const std::string& inPath, const std::string& outPath, const SigningIdentity& identity,
                const SigningOptions& options);

}  // namespace plat
