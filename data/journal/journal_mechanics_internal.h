// What the journal reader's own mechanics share and its public headers do not show: the bytes a tag may
// hold, and the attribute of the code that looks at every byte or header of a file.
#pragma once

#include <array>

#include "platform/types.h"

// Journal mechanics that look at every byte or header of a file (the header index's scan and search, the
// read cache's range checks, the scan memo's slots) are built without the fuzzer's coverage: they compare
// positions, and bytes against a fixed table, which guides the fuzzer to nothing it could learn of the
// format, and traced they cost more than the rest of a fuzzed read. What they find is decided on outside
// them, where coverage stays. Not inlined, so that no instrumented caller takes their code in.
#if defined(__clang__)
#define LW_JOURNAL_MECHANICS __attribute__((noinline, no_sanitize("coverage")))
#else
#define LW_JOURNAL_MECHANICS
#endif

namespace lw::data::internal {

// The bytes a tag may hold (A-Z, a-z, 0-9): TagCharactersValid's table and the header index's scan's.
inline constexpr std::array<bool, 256> kTagByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return t;
}();

}  // namespace lw::data::internal
