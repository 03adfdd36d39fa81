// libFuzzer target: arbitrary bytes as the settings file. Parsing must neither crash nor read out of
// bounds, the guard suffix always has four characters, and every distrust entry that reads as a
// fingerprint comes out as 64 lower-case hex digits.
// fuzz-reaches: lw::launcher::(anonymous namespace)::ParseByteCount
#include <cstdlib>
#include <string_view>

#include "launcher/base/machine_trust.h"
#include "launcher/base/settings.h"
#include "platform/crypto/code_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  lw::launcher::Settings s = lw::launcher::ParseSettings(text);
  if (s.rmdirGuardSuffix.size() != 4) std::abort();
  for (const std::string& entry : lw::launcher::ParseDistrustList(text)) {
    if (entry.empty()) std::abort();
    if (auto fp = plat::NormalizeSha256Fingerprint(entry)) {
      if (fp->size() != 64) std::abort();
      for (char c : *fp)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
  }
  return 0;
}
