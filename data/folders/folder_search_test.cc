/*
 * Checks the split of a path pattern, and the search on a real folder holding both files and other
 * entries with matching names.
 */
#include "data/folders/folder_search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lw::data {
namespace {

TEST(PatternFolder, SplitsAtLastSeparator) {
  EXPECT_EQ(PatternFolder("defs\\*.def"), "defs\\");
  EXPECT_EQ(PatternFolder("a/b\\c/*.def"), "a/b\\c/");
  EXPECT_EQ(PatternFolder("*.def"), "");
}

TEST(FindMatchingFiles, RegularFilesOnlySortedAndBounded) {
  char tmpl[] = "/tmp/lw-wildcard-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  for (const char* n : {"b.def", "a.DEF", "c.def", "notes.txt"}) std::ofstream(dir / n) << "x";
  // The folder, the link and the pipe all match "*.def", so only the check for regular files keeps
  // them out.
  std::filesystem::create_directory(dir / "folder.def");
  std::filesystem::create_symlink(dir / "b.def", dir / "link.def");
  mkfifo((dir / "pipe.def").c_str(), 0600);

  const std::string pattern = dir.string() + "\\*.def";
  EXPECT_EQ(FindMatchingFiles(pattern, 100), (std::vector<std::string>{"a.DEF", "b.def", "c.def"}));
  // Only the size is checked, because which two of the three names are kept depends on the order
  // of the directory.
  EXPECT_EQ(FindMatchingFiles(pattern, 2).size(), 2u);
  EXPECT_TRUE(FindMatchingFiles(dir.string() + "/missing/*.def", 100).empty());

  // A pattern without a folder looks in the current one.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  EXPECT_EQ(FindMatchingFiles("c.*", 100), (std::vector<std::string>{"c.def"}));
  // Restored before the removal, so that the process does not stay in a deleted folder.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lw::data
