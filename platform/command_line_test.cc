#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(CommandLineTest, JoinQuotesOnlyWhatNeedsIt) {
  struct Row {
    std::vector<std::string> args;
    std::string joined;
  };
  const Row rows[] = {
      {{}, ""},
      {{"a", "b"}, "a b"},
      {{""}, "\"\""},
      {{" "}, "\" \""},
      {{"two words"}, "\"two words\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},                 // backslashes alone stay as they are
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},      // trailing backslashes doubled before the quote
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.joined);
    EXPECT_EQ(JoinCommandLine(r.args), r.joined);
    EXPECT_EQ(SplitCommandLine(r.joined), r.args);  // every join reads back
  }
}

TEST(CommandLineTest, SplitFollowsTheHistoricalRules) {
  struct Row {
    std::string text;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"", {}},
      {"  \t ", {}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a\\b", {"a\\b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},    // 2n backslashes + quote: n backslashes, quote opens
      {"a\\\\\\\"b", {"a\\\"b"}},     // 2n+1: n backslashes and a literal quote
      {"\"a\"\"b\"", {"a\"b"}},        // doubled quote inside a group
      {"\"unclosed group", {"unclosed group"}},
      {"trailing\\", {"trailing\\"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(SplitCommandLine(r.text), r.args);
  }
}

}  // namespace
}  // namespace plat
