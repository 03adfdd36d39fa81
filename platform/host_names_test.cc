/*
 * Checks the cut at the first dot, the 15-character limit and the empty name, then runs both
 * lookups against the machine the test runs on.
 */
#include "platform/host_names.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(HostNamesTest, ShortComputerNameIsTheFirstLabelUpperCasedToFifteen) {
  EXPECT_EQ(ShortComputerNameOf("till-1.shop.example"), "TILL-1");
  EXPECT_EQ(ShortComputerNameOf("averyveryverylonghostname"), "AVERYVERYVERYLO");
  EXPECT_EQ(ShortComputerNameOf(""), "");
  std::string name;
  EXPECT_TRUE(ShortComputerName(&name));
  EXPECT_EQ(name, ShortComputerNameOf(name));  // already in short form
}

TEST(HostNamesTest, EffectiveUserIsKnown) {
  std::string user;
  ASSERT_TRUE(EffectiveUserName(&user));
  EXPECT_FALSE(user.empty());
}

}  // namespace
}  // namespace plat
