// The pinned reply's walks over hand-built replies: what a filler or a group without a field carries over
// from the field before it.
#include "transport/pinned/pinned_reply_walk.h"

#include <gtest/gtest.h>

#include <vector>

namespace lw::transport::pinned {
namespace {

ReplyBytes Reply(const std::vector<u8>& bytes) { return {bytes.data(), bytes.data() + bytes.size(), nullptr, 0}; }

TEST(PinnedReplyWalk, AFillerIsFieldZeroAndAnEmptyGroupKeepsTheFieldBefore) {
  // Header, 'E' 3 = 7, an empty '*' group, a '-' filler.
  const std::vector<u8> bytes = {'P', 'I', 'N', 'R', 18, 0, 0, 0, 'E', 3, 7, 0, 0, 0, '*', 4, 0, 0, 0, '-'};
  struct Case {
    i32 n;
    const u8* value;
    i32 length;
  } cases[] = {
      {0, bytes.data() + 10, 4},  // field 3 itself
      {1, bytes.data() + 10, 4},  // the group still reads as field 3
      {2, bytes.data(), 0},       // the filler is field 0: the reply's start
      {3, bytes.data(), 0},       // the filler ends the walk before it
  };
  for (const Case& c : cases) {
    i32 length = -1;
    EXPECT_EQ(ValueByIndex(Reply(bytes), c.n, &length), c.value) << c.n;
    EXPECT_EQ(length, c.length) << c.n;
  }
}

TEST(PinnedReplyWalk, TheValueAfterANamedField) {
  // 70 "ab", then 's' 1 "xyz"; 70 "cd", then a filler; a byte that is no field.
  const std::vector<u8> bytes = {'P', 'I', 'N', 'R', 0,   0,   0, 0, 't', 70, 2, 'a', 'b', 't', 1, 3, 'x',
                                 'y', 'z', 't', 70,  2,   'c', 'd', '-', 0};
  ReplyField f;
  ASSERT_TRUE(FindNamedValue(Reply(bytes), "ab", 2, &f));
  EXPECT_EQ(f.id, 1u);
  EXPECT_EQ(f.length, 3);
  EXPECT_EQ(f.data, bytes.data() + 16);
  ReplyField filler;
  filler.length = 9;
  ASSERT_TRUE(FindNamedValue(Reply(bytes), "cd", 2, &filler));
  EXPECT_EQ(filler.id, 0u);
  EXPECT_EQ(filler.type, '-');
  EXPECT_EQ(filler.length, 9);  // a filler leaves the value as it was
  EXPECT_FALSE(FindNamedValue(Reply(bytes), "zz", 2, &f));
}

}  // namespace
}  // namespace lw::transport::pinned
