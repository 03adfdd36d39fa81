/*
 * Checks the two lookups that pair a "_new" file with its target, and the copy that replaces a
 * target, on literal names and on real files in a temporary current folder.
 */
#include "launcher/update/update_files.h"

#include "launcher/update/update_test_util.h"

namespace lw::launcher::internal {
namespace {

// A pattern ending in "*." matches names without a dot: "sub" passes, "v1.2" and "dotted." do not.
// Brackets are plain characters, not a set.
TEST(WildcardMatchTest, WindowsStylePatterns) {
  struct Row {
    const char* pattern;
    const char* name;
    bool match;
  } rows[] = {
      {"*", "anything.txt", true},   {"*_new", "lumo.dll_new", true}, {"*_new", "LUMO.DLL_NEW", true},
      {"*_new", "lumo.dll_new2", false}, {"*_new", "_new", true},     {"*.dll", "a.DLL", true},
      {"?.dll", "ab.dll", false},    {"a*b*c", "aXbYbZc", true},      {"a*b*c", "aXbYbZ", false},
      {"*.", "sub", true},           {"*.", "v1.2", false},           {"*.", "dotted.", false},
      {"[ab]", "[ab]", true},        {"[ab]", "a", false},            {"", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.name);
    EXPECT_EQ(WildcardMatch(r.pattern, r.name), r.match);
  }
}

// With no 'b' in the name, a matcher that retried each star's choices would take exponential time
// here.
TEST(WildcardMatchTest, ManyStarsStayFast) {
  std::string pattern(60, '*');
  pattern += "b";
  EXPECT_FALSE(WildcardMatch(pattern, std::string(5000, 'a')));
}

class FindNameTest : public lwtest::UpdateTree {};

TEST_F(FindNameTest, ExactNameFirstThenAnyCase) {
  Write("Lumo.dll", "");
  EXPECT_EQ(FindName(".", "lumo.dll"), "Lumo.dll");
  // Both spellings now exist, so the exact one must win over the one found before.
  Write("lumo.dll", "");
  EXPECT_EQ(FindName(".", "lumo.dll"), "lumo.dll");
  EXPECT_EQ(FindName(".", "absent.txt"), "absent.txt");
  EXPECT_EQ(FindName("nofolder", "x"), "nofolder/x");
}

TEST_F(FindNameTest, ReplaceRefusesToOverwriteAFolder) {
  Write("src.txt", "s");
  std::filesystem::create_directory("dst");
  const UpdateGuard guard;
  EXPECT_FALSE(ReplaceFileCopy(AT_FDCWD, "src.txt", "dst", guard));
  EXPECT_FALSE(ReplaceFileCopy(AT_FDCWD, "missing", "x", guard));
  EXPECT_FALSE(Exists("x"));
  EXPECT_EQ(Listing(), "dst/ src.txt");
}

}  // namespace
}  // namespace lw::launcher::internal
