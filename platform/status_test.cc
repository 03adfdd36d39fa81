#include "platform/status.h"

#include <cerrno>

#include <gtest/gtest.h>

// Tests that an OS failure keeps its error number and names its object in the text.
TEST(StatusTest, OsFailureCarriesErrnoAndName) {
  errno = ENOENT;
  plat::Status s = plat::ErrnoStatus("open /nowhere");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ENOENT, s.os_error());
  EXPECT_NE(std::string::npos, s.ToString().find("/nowhere"));
  EXPECT_TRUE(plat::Status::Ok().ok());
  EXPECT_EQ(-1, plat::Status::Error("bad").os_error());
}
