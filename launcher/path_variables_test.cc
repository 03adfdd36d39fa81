#include "launcher/path_variables.h"

#include <gtest/gtest.h>

namespace lw::launcher {
namespace {

HostNames Names(const std::string& user, const std::string& computer, bool ok = true) {
  auto result = [ok] { return ok ? plat::Status::Ok() : plat::Status::Error("name not readable"); };
  return HostNames{[=](std::string* out) { *out = user; return result(); },
                   [=](std::string* out) { *out = computer; return result(); }};
}

TEST(PathVariablesTest, ExpandTable) {
  const HostNames names = Names("anna.b", "TILL-1");
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"lanes/%computername%", "lanes/TILL45_1"},
      {"%user%/x", "anna46_b/x"},
      {"x%%y", "x%y"},
      {"%%%%", "%%"},
      {"a/%unknown%/b", "a/%unknown%/b"},
      {"ends%", "ends"},
      {"%", ""},
      {"a/%open", "a/%open%"},          // an unclosed last name gets its closing sign
      {"%USER%", "%USER%"},             // names are lower case only
      {"%computername%/x%%y", "TILL45_1/x%y"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ExpandPathVariables(r.in, names), r.out);
  }
}

TEST(PathVariablesTest, NameThatCannotBeReadExpandsToNothing) {
  EXPECT_EQ(ExpandPathVariables("a%user%b", Names("x", "y", false)), "ab");
  EXPECT_EQ(ExpandPathVariables("a%user%b", HostNames{}), "ab");
  // The name buffer held 96 bytes: a longer name failed the call.
  EXPECT_EQ(ExpandPathVariables("%user%", Names(std::string(96, 'u'), "")), "");
  EXPECT_EQ(ExpandPathVariables("%user%", Names(std::string(95, 'u'), "")), std::string(95, 'u'));
}

TEST(PathVariablesTest, MakePathSafeWritesOtherBytesAsSignedDecimals) {
  EXPECT_EQ(MakePathSafe("TILL-1"), "TILL45_1");
  EXPECT_EQ(MakePathSafe("a b.c"), "a32_b46_c");
  EXPECT_EQ(MakePathSafe("caf\xE9"), "caf-23_");
  EXPECT_EQ(MakePathSafe("Az_09"), "Az_09");
  EXPECT_EQ(MakePathSafe(""), "");
}

// Paths that steer the launcher are compared by their text once dots and separators are resolved: only
// what stays below the lane passes, and what below it the path names comes back.
TEST(PathVariablesTest, PathInsideFolderTable) {
  struct Row {
    std::string path;
    bool inside;
    std::string below;
  };
  const Row rows[] = {
      {"work", true, "work"},
      {"./work//deeper/", true, "work/deeper"},
      {"work\\deeper", true, "work/deeper"},
      {"", true, ""},
      {".", true, ""},
      {"/lanes/7", true, ""},
      {"/lanes/7/work", true, "work"},
      {"/lanes/7/../7/work", true, "work"},
      {"work/../../7/work", true, "work"},  // out and back in by its text: the walk refuses links
      {"..", false, ""},
      {"../8", false, ""},
      {"..\\8", false, ""},
      {"work/../../8", false, ""},
      {"/lanes/70", false, ""},
      {"/lanes", false, ""},
      {"/etc", false, ""},
      {"/", false, ""},
      {"/../lanes/7/x", false, ""},
      {std::string("work\0/x", 7), false, ""},
  };
  for (const Row& r : rows) {
    std::string below = "unchanged";
    EXPECT_EQ(PathInsideFolder("/lanes/7", r.path, &below), r.inside) << r.path;
    if (r.inside) {
      EXPECT_EQ(below, r.below) << r.path;
    }
  }
  std::string below;
  EXPECT_FALSE(PathInsideFolder("relative", "x", &below));
  EXPECT_FALSE(PathInsideFolder("", "x", &below));
  EXPECT_TRUE(PathInsideFolder("/", "/etc", &below));
  EXPECT_EQ(below, "etc");
}

}  // namespace
}  // namespace lw::launcher
