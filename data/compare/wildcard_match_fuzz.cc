// libFuzzer target: the wildcard matcher against the C library's fnmatch (backslash ordinary) on the
// '*'/'?' subset. The input is the pattern, a NUL, then the text. Built with -DLW_FUZZ=ON and clang.
// fuzz-reaches: lw::foundation::MatchWildcard
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/compare/field_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, 0, size);
  if (!nul) return 0;
  const std::string pattern(bytes, static_cast<const char*>(nul));
  const std::string text(static_cast<const char*>(nul) + 1, bytes + size);
  // fnmatch gives '[' a meaning, and stops at the text's first NUL; its backtracking is exponential on
  // many stars, so the reference only sees small inputs.
  if (pattern.find('[') != std::string::npos || text.find('\0') != std::string::npos || pattern.size() > 24 ||
      text.size() > 256) {
    lw::data::WildcardMatch(pattern.c_str(), text.c_str());
    return 0;
  }
  const int expected = fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0 ? 1 : 0;
  if (lw::data::WildcardMatch(pattern.c_str(), text.c_str()) != expected) std::abort();
  return 0;
}
