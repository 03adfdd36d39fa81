// libFuzzer entry for Base64 decoding: any text, both alphabets, into an output of exactly the size
// the capacity rule gives (so a write past it is caught by the sanitizer), and once more into a
// smaller output that must cut the decoding short.
// fuzz-reaches: lw::foundation::(anonymous namespace)::DecodeSpan
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/encoding/base64.h"

using namespace lw::foundation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nul = text.find('\0');
  const size_t text_length = nul == std::string::npos ? text.size() : nul;
  for (i32 url_safe = 0; url_safe < 2; ++url_safe) {
    std::vector<u8> exact(Base64::DecodedCapacity(text_length));
    const i32 n = Base64::Decode(url_safe, text.c_str(), exact.data(), exact.size());
    if (n < 0 || static_cast<size_t>(n) > exact.size()) __builtin_trap();
    if (!exact.empty()) {
      std::vector<u8> small(exact.size() / 2);
      const i32 m = Base64::Decode(url_safe, text.c_str(), small.data(), small.size());
      if (m < 0 || static_cast<size_t>(m) > small.size()) __builtin_trap();
    }
    (void)Base64::Decode(url_safe, std::string_view(text));
  }
  return 0;
}
