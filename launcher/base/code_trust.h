// Code-signature check of the engine and of every module the launcher loads or starts.
//
// A signed file carries, behind its own bytes, a detached CMS SignedData over those bytes, a 12-byte
// descriptor and a marker text (the layout of signed kernel modules; ELF loaders ignore the tail). The
// signature must chain to one of the machine's code-signing roots (machine_trust.h), the signing
// certificate must carry the code-signing usage, and its subject's simple display name must equal the
// maker's signer name (`EngineSignerName`, which stands with the roots: machine_trust.h) byte for byte.
// No setting turns the check off. The engine, the launcher's own modules and every file an update puts
// in place of code pass the same check (CheckMakersCode).
//
// Thread-compatible: the functions keep no state of their own; diagnostics go to standard output.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"

namespace lw::launcher {

// The signer of a signed file. Every field is empty until read.
struct SignerInfo {
  std::u16string programName;    // program name of the opus attribute
  std::u16string publisherLink;  // publisher (or more-info) link of the opus attribute: URL or file link
  std::u16string moreInfoLink;   // more-info link: URL or file link
  u32 serialNumberLength = 0;
  std::vector<u8> serialNumber;  // as the certificate stores it (big-endian DER integer content)
  std::string issuerName;        // simple display name of the issuer (UTF-8)
  std::string subjectName;       // simple display name of the subject: the signer
};

// Identity of the file that a verification read, so that a loader can tell whether the file it loaded
// afterwards is the one that was checked.
struct VerifiedFileId {
  u64 device = 0;
  u64 inode = 0;
  i64 size = -1;
  i64 mtimeNs = 0;
  i64 ctimeNs = 0;
  bool operator==(const VerifiedFileId&) const = default;
};

// The one check of code of the maker, on an open descriptor (read with pread; the offset is left
// alone): ok when the file is signed, the signature verifies under the machine's roots and the signer
// is the maker; the error says why not, naming `shownPath`. Writes the diagnostic line of
// VerifyEngineSignature to stdout.
plat::Status CheckMakersCode(int fd, const std::string& shownPath);

// 1 when the file at `fullPath` is signed, the signature verifies and the signer is `EngineSignerName`;
// 0 in every other case (also for a null or empty path). Writes one diagnostic line to stdout.
i32 VerifyEngineSignature(const char* fullPath);

// The same check on an open descriptor (read with pread; the offset is left alone). `shownPath` is the
// path named in the diagnostic line. `id`, when given, receives the identity of the file read (fstat),
// also when the result is 0.
i32 VerifyEngineSignatureFd(int fd, const char* shownPath, VerifiedFileId* id);

// Identity of the file at `path` now (stat, following links as a loader does); size -1 when it cannot be read.
VerifiedFileId CurrentFileId(const char* path);
// Identity of an open descriptor (fstat); size -1 when it cannot be read.
VerifiedFileId CurrentFileId(int fd);

// Fills `info` from the embedded signature of the file. 1 when the signer was read, 0 when the file
// holds no readable embedded signature. Does not check trust.
i32 GetSignerInfo(const char* path, SignerInfo& info);

// A copy of a wide text in storage of its own (empty for null).
std::u16string CopyWideText(const char16_t* text);

}  // namespace lw::launcher
