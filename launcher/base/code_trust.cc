#include "launcher/base/code_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "launcher/base/machine_trust.h"
#include "platform/crypto/code_verifier.h"
#include "platform/crypto/trust_codes.h"
#include "platform/unique_fd.h"

namespace lw::launcher {

namespace {

VerifiedFileId FromStat(const struct stat& sb) {
  VerifiedFileId id;
  id.device = static_cast<u64>(sb.st_dev);
  id.inode = static_cast<u64>(sb.st_ino);
  id.size = static_cast<i64>(sb.st_size);
  id.mtimeNs = static_cast<i64>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
  id.ctimeNs = static_cast<i64>(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
  return id;
}

// The diagnostic line of a check result; "%s" is the checked file's path.
void PrintVerdict(const plat::CodeCheck& check, const char* path) {
  switch (check.result) {
    case plat::kTrustOk:
      std::printf("The file \"%s\" is signed and the signature was verified.\n", path);
      break;
    case plat::kTrustNoSignature:
      if (check.lastError == plat::kTrustNoSignature || check.lastError == plat::kTrustSubjectFormUnknown ||
          check.lastError == plat::kTrustProviderUnknown)
        std::printf("The file \"%s\" is not signed.\n", path);
      else
        std::printf("An unknown error occurred trying to verify the signature of the \"%s\" file.\n", path);
      break;
    case plat::kTrustExplicitDistrust:
      std::printf("The signature is present, but specifically disallowed.\n");
      break;
    case plat::kTrustSubjectNotTrusted:
      std::printf("The signature is present, but not trusted.\n");
      break;
    case plat::kCryptSecuritySettings:
      std::printf(
          "CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the publisher wasn't explicitly "
          "trusted by the admin and admin policy has disabled user trust. No signature, publisher or timestamp "
          "errors.\n");
      break;
    default:
      std::printf("Error is: 0x%" PRIx32 ".\n", check.result);
      break;
  }
  std::fflush(stdout);
}

// Why a check refused a file, in words.
std::string RefusalWords(const plat::CodeCheck& check, const MachineTrust& trust) {
  switch (check.result) {
    case plat::kTrustNoSignature:
      return check.lastError == plat::kTrustNoSignature ? "it is not signed" : "its signature cannot be read";
    case plat::kTrustExplicitDistrust: return "its signer is distrusted on this machine";
    case plat::kTrustSubjectNotTrusted: return "its signature is not trusted";
    case plat::kCertUntrustedRoot:
      return "its signature chains to a root certificate that is not among this machine's code-signing roots" +
             (trust.rootsFile.empty() ? std::string() : " (" + trust.rootsFile + ")");
    case plat::kCertExpired: return "a certificate of its signature had expired when it was signed";
    case plat::kCertChaining: return "its signature lacks a certificate between its signer and a root";
    case plat::kCertWrongUsage: return "its signer's certificate is not one for signing code";
    case plat::kTrustBadDigest: return "it was changed after it was signed";
    case plat::kTrustCertSignature: return "a certificate of its signature does not verify (damaged or forged)";
    case plat::kCryptFileError: return "it cannot be read";
    default: return "its signature does not verify under this machine's code-signing roots";
  }
}

// The code of a refusal whose verdict line on standard output is a bare code ("Error is: 0x800b0109."),
// so that the two lines are read together; empty for the verdicts written in words.
std::string RefusalCode(const plat::CodeCheck& check) {
  switch (check.result) {
    case plat::kTrustNoSignature:
    case plat::kTrustExplicitDistrust:
    case plat::kTrustSubjectNotTrusted:
    case plat::kCryptSecuritySettings:
      return std::string();
    default: {
      char code[32];
      std::snprintf(code, sizeof code, " (code 0x%" PRIx32 ")", check.result);
      return code;
    }
  }
}

// What to do about a refused file: the file itself is nearly always to be replaced by the maker's; a
// missing root is the machine's to add, when the file really is the maker's.
std::string RefusalFix(const plat::CodeCheck& check, const MachineTrust& trust) {
  switch (check.result) {
    case plat::kCertUntrustedRoot:
      if (trust.rootsPem.empty() && !trust.rootsFile.empty())
        return "this machine trusts no root at all: install the maker's code-signing roots in " + trust.rootsFile +
               " (as root, mode 0644), or replace the file with one the maker signed";
      return "replace it with the file the maker signed, or, when it does come from the maker, add the maker's "
             "root certificate to " +
             (trust.rootsFile.empty() ? std::string("this machine's code-signing roots") : trust.rootsFile) +
             " (as root)";
    case plat::kTrustExplicitDistrust:
      return "replace it with a file the maker signed with a certificate that is not distrusted";
    case plat::kCryptFileError: return "make it readable by this program's user, or replace it with the maker's file";
    case plat::kCertExpired:
      return "replace it with a copy the maker signed afresh, and check this machine's clock";
    default: return "replace it with the file the maker signed (from the maker's installation kit)";
  }
}

}  // namespace

VerifiedFileId CurrentFileId(const char* path) {
  struct stat sb {};
  if (!path || ::stat(path, &sb) != 0) return VerifiedFileId{};
  return FromStat(sb);
}

VerifiedFileId CurrentFileId(int fd) {
  struct stat sb {};
  if (fd < 0 || ::fstat(fd, &sb) != 0) return VerifiedFileId{};
  return FromStat(sb);
}

plat::Status CheckMakersCode(int fd, const std::string& shownPath) {
  const MachineTrust& trust = GetMachineTrust();
  plat::CodeTrustPolicy policy{trust.rootsPem, trust.distrust};
  plat::CodeCheck check = plat::CheckCodeSignature(fd, policy);
  // A distrust list that stops everything is the machine's file: its own words name the file and what
  // to do, where the check knows only the entry it could not read.
  if (!check.policyProblem.empty() && !trust.distrustProblem.empty()) {
    check.policyProblem = trust.distrustProblem;
    check.detail = trust.distrustProblem;
  }
  if (!check.policyProblem.empty()) std::fprintf(stderr, "lumowin: %s\n", check.policyProblem.c_str());
  PrintVerdict(check, shownPath.c_str());
  if (check.result != plat::kTrustOk) {
    std::string why = RefusalWords(check, trust);
    if (!check.detail.empty()) why += " (" + check.detail + ")";
    why += RefusalCode(check);
    return plat::Status::Error(shownPath + " is not the maker's code: " + why + "; " + RefusalFix(check, trust));
  }
  // The name is that of the very certificate the check verified; an empty expected name must not match
  // a certificate whose name could not be read.
  if (trust.signerName.empty() || check.signerSubject.empty() || check.signerSubject != trust.signerName)
    return plat::Status::Error(shownPath + " is not the maker's code: it is signed by \"" + check.signerSubject +
                               "\", not by the maker \"" + trust.signerName + "\"");
  return plat::Status::Ok();
}

i32 VerifyEngineSignatureFd(int fd, const char* shownPath, VerifiedFileId* id) {
  if (id) *id = CurrentFileId(fd);
  return CheckMakersCode(fd, shownPath ? shownPath : "").ok() ? 1 : 0;
}

i32 VerifyEngineSignature(const char* fullPath) {
  if (!fullPath || !*fullPath) return 0;
  plat::UniqueFd fd(::open(fullPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));  // a FIFO must not make us wait
  if (!fd.valid()) {
    plat::CodeCheck missing;
    missing.lastError = plat::kCryptFileError;
    PrintVerdict(missing, fullPath);
    return 0;
  }
  return VerifyEngineSignatureFd(fd.Get(), fullPath, nullptr);
}

i32 GetSignerInfo(const char* path, SignerInfo& info) {
  if (!path) return 0;
  plat::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return 0;
  plat::CodeSigner signer;
  if (!plat::ReadSignerCertificate(fd.Get(), &signer)) return 0;
  info.programName = signer.opus.programName;
  info.publisherLink = signer.opus.publisherLink;
  info.moreInfoLink = signer.opus.moreInfoLink;
  info.serialNumber = signer.serialNumber;
  info.serialNumberLength = static_cast<u32>(signer.serialNumber.size());
  info.issuerName = signer.issuerName;
  info.subjectName = signer.subjectName;
  return 1;
}

std::u16string CopyWideText(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace lw::launcher
