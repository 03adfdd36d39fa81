#include "transport/pipe_name.h"

#include <gtest/gtest.h>

#include <string>

namespace lw::transport {
namespace {

TEST(PipeNameTest, OnlyPipeNamesMapAndTheyFoldToOneSafeFileName) {
  struct Case {
    const char* name;
    const char* file;  // null: refused
  } cases[] = {
      {"\\\\.\\pipe\\TavelinQueryExchange", "tavelinqueryexchange.sock"},
      {"\\\\.\\PIPE\\Abc", "abc.sock"},
      {"\\\\.\\Pipe\\a.b_c-9", "a.b_c-9.sock"},
      {"\\\\.\\pipe\\x/../y", "x%2F..%2Fy.sock"},  // a separator cannot leave the folder
      {"\\\\.\\pipe\\sp ace\\back%", "sp%20ace%5Cback%25.sock"},
      {"\\\\.\\pipe\\\xC3\xA9", "%C3%A9.sock"},
      {"\\\\.\\pipe\\", nullptr},                 // no name
      {"\\\\.\\pip\\x", nullptr},
      {"/tmp/file", nullptr},                     // a file path is never a pipe
      {"C:\\data\\file.txt", nullptr},
      {"\\\\server\\pipe\\x", nullptr},           // another machine's pipe
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::string file = "unchanged";
    const bool ok = PipeFileName(c.name, &file);
    SCOPED_TRACE(c.name ? c.name : "(null)");
    if (c.file) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(file, c.file);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(file, "unchanged");
    }
  }
}

TEST(PipeNameTest, LongPathsUseTheDigestAndPathsThatCannotFitAreRefused) {
  std::string path;
  ASSERT_TRUE(PipeSocketPath("/run/t", "\\\\.\\pipe\\Short", &path));
  EXPECT_EQ(path, "/run/t/short.sock");

  // 35 characters of folder + 70 of name: over the 107 a socket address holds; the digest form fits.
  const std::string folder = "/" + std::string(34, 'f');
  const std::string name = "\\\\.\\pipe\\" + std::string(70, 'N');
  ASSERT_TRUE(PipeSocketPath(folder, name.c_str(), &path));
  // SHA-256 of the folded name (70 'n'), as sha256sum gives it.
  EXPECT_EQ(path, folder + "/85069ddf41673897a41331918c5339687431ae4c94c2a32155392c37100a1276.sock");
  std::string again;
  const std::string other = "\\\\.\\PIPE\\" + std::string(70, 'n');
  ASSERT_TRUE(PipeSocketPath(folder, other.c_str(), &again));
  EXPECT_EQ(again, path) << "names that differ only by case meet at one socket";
  EXPECT_LE(path.size(), 107u);

  const std::string tooLong = "/" + std::string(60, 'f');
  EXPECT_FALSE(PipeSocketPath(tooLong, name.c_str(), &path));
  EXPECT_FALSE(PipeSocketPath("/run/t", "/etc/passwd", &path));
}

}  // namespace
}  // namespace lw::transport
