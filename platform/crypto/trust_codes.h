// Result codes of the code-signature check. They keep the values of the platform the system was first
// written for, so that a diagnostic line ("Error is: 0x800b0109.") means the same on every platform.
#pragma once

#include "platform/types.h"

namespace plat {

inline constexpr u32 kTrustOk = 0;
inline constexpr u32 kTrustProviderUnknown = 0x800B0001;
inline constexpr u32 kTrustSubjectFormUnknown = 0x800B0003;
inline constexpr u32 kTrustSubjectNotTrusted = 0x800B0004;
inline constexpr u32 kTrustNoSignature = 0x800B0100;
inline constexpr u32 kCertExpired = 0x800B0101;
inline constexpr u32 kCertUntrustedRoot = 0x800B0109;
inline constexpr u32 kCertChaining = 0x800B010A;
inline constexpr u32 kCertWrongUsage = 0x800B0110;
inline constexpr u32 kTrustExplicitDistrust = 0x800B0111;
inline constexpr u32 kTrustCertSignature = 0x80096004;
inline constexpr u32 kTrustBadDigest = 0x80096010;
inline constexpr u32 kCryptFileError = 0x80092003;
inline constexpr u32 kCryptSecuritySettings = 0x80092026;
inline constexpr u32 kCryptAsn1BadTag = 0x8009310B;

}  // namespace plat
