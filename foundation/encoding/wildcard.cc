#include "foundation/encoding/wildcard.h"

#include "foundation/encoding/ascii.h"

namespace lw::foundation {
namespace {

char Fold(char c, LetterCase letter_case) { return letter_case == LetterCase::kIgnoreAscii ? ToLowerAscii(c) : c; }

}  // namespace

bool MatchWildcard(std::string_view pattern, std::string_view name, LetterCase letter_case) {
  // Greedy walk with one remembered '*': on a mismatch the last star takes one more character. Each
  // character of the name is revisited at most once per star, so the cost stays bounded.
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_name = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || Fold(pattern[p], letter_case) == Fold(name[n], letter_case))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace lw::foundation
