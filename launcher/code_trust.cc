#include "launcher/code_trust.h"

// Placeholder bodies: nothing is trusted until the verifier is in place.
i32 VerifyEngineSignature(const char*) { return 0; }
i32 VerifyEngineSignatureFd(int, const char*, VerifiedFileId* id) {
  if (id) *id = VerifiedFileId{};
  return 0;
}
VerifiedFileId CurrentFileId(const char*) { return VerifiedFileId{}; }
VerifiedFileId CurrentFileId(int) { return VerifiedFileId{}; }
i32 GetSignerInfo(const char*, SignerInfo&) { return 0; }
std::u16string CopyWideText(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }
