/*
 * Exercises the wildcard matcher with a table of small patterns and one input built to provoke
 * heavy retrying. Both tests see only the final verdict, so they hold for any matching strategy
 * that is quick enough.
 */
#include "foundation/encoding/wildcard.h"

#include <gtest/gtest.h>
#include <string>

namespace lw::foundation {
namespace {

TEST(MatchWildcard, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    LetterCase letter_case;
    bool match;
  } cases[] = {
      {"*.DEF", "a.def", LetterCase::kIgnoreAscii, true},
      {"*.DEF", "a.def", LetterCase::kExact, false},
      {"*.def", "a.def.bak", LetterCase::kIgnoreAscii, false},
      {"a?c", "abc", LetterCase::kExact, true},
      {"a?c", "ac", LetterCase::kExact, false},
      {"*", "", LetterCase::kExact, true},
      {"", "", LetterCase::kExact, true},
      {"", "a", LetterCase::kExact, false},
      {"a*b*c", "aXbYbZc", LetterCase::kExact, true},
      {"a*b*c", "aXbYbZ", LetterCase::kExact, false},
      {"**x", "abx", LetterCase::kExact, true},
      {"k_*", "K_site.key", LetterCase::kIgnoreAscii, true},
      {"Ä*", "ä", LetterCase::kIgnoreAscii, false},  // only ASCII letters fold
  };
  // In "a*b*c" against "aXbYbZc" the second star first takes nothing, then grows over "YbZ" until
  // 'c' fits; without the final 'c' the name runs out first.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchWildcard(c.pattern, c.name, c.letter_case), c.match) << c.pattern << " / " << c.name;
  }
}

TEST(MatchWildcard, HostileInputStaysFast) {
  // Many stars against a long name that almost matches: a backtracking matcher would take forever.
  const std::string pattern = std::string(40, '*') + std::string(40, 'a') + "b";
  // From each start 40 letters match before 'b' fails, so the walk takes roughly 20,000 x 41 =
  // 820,000 steps.
  const std::string name(20000, 'a');
  EXPECT_FALSE(MatchWildcard(pattern, name, LetterCase::kExact));
}

}  // namespace
}  // namespace lw::foundation
