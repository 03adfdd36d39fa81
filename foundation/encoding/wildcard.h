// Name patterns: '*' stands for any run of characters (also none), '?' for exactly one, every other
// character for itself. File searches compare letters without regard to ASCII case (the names come from
// file systems that ignore case); value comparisons ask for exact case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw::foundation {

enum class LetterCase { kExact, kIgnoreAscii };

// True when `name` matches `pattern` as a whole. Linear in the two lengths times the number of '*' runs
// at worst, never exponential, so a hostile pattern or name cannot stall the caller.
bool MatchWildcard(std::string_view pattern, std::string_view name, LetterCase letter_case);

}  // namespace lw::foundation
