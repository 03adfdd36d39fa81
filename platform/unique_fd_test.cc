#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace plat {
namespace {

bool IsOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// Tests that the owner closes its descriptor when it goes, and that Release hands ownership out.
TEST(UniqueFdTest, ClosesOnDestructionUnlessReleased) {
  int fd = OpenNull();
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.Get(), fd);
  }
  EXPECT_FALSE(IsOpen(fd));

  int kept = OpenNull();
  {
    UniqueFd owner(kept);
    EXPECT_EQ(owner.Release(), kept);
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);
}

// Tests that a move passes the one descriptor on, and that assigning over an owner closes what it held.
TEST(UniqueFdTest, MoveTransfersAndAssignmentClosesTheOldDescriptor) {
  int first = OpenNull();
  int second = OpenNull();
  UniqueFd a(first);
  UniqueFd b(std::move(a));
  EXPECT_EQ(a.Get(), -1);
  EXPECT_EQ(b.Get(), first);
  EXPECT_TRUE(IsOpen(first));

  UniqueFd c(second);
  c = std::move(b);
  EXPECT_FALSE(IsOpen(second));
  EXPECT_TRUE(IsOpen(first));
  EXPECT_EQ(c.Get(), first);
}

// Tests that Reset closes the old descriptor, and that Close reports and always lets go.
TEST(UniqueFdTest, ResetAndCloseLetGo) {
  int first = OpenNull();
  int second = OpenNull();
  UniqueFd owner(first);
  owner.Reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(owner.Get(), second);
  EXPECT_TRUE(owner.Close());
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(owner.valid());
  EXPECT_TRUE(owner.Close());  // nothing held: nothing to fail

  UniqueFd none(-5);
  EXPECT_EQ(none.Get(), -1);
  owner.Reset();
  EXPECT_FALSE(owner.valid());
}

}  // namespace
}  // namespace plat
