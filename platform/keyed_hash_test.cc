#include "platform/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace plat {
namespace {

// The published vectors of the algorithm: key 00..0f, messages 00, 01, .. of each length.
TEST(KeyedHashTest, MatchesTheReferenceVectors) {
  u8 key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<u8>(i);
  std::string message;
  for (int i = 0; i < 16; ++i) message.push_back(static_cast<char>(i));
  EXPECT_EQ(0x726fdb47dd0e0e31ull, KeyedHash64(key, std::string_view(message.data(), 0)));
  EXPECT_EQ(0x74f839c593dc67fdull, KeyedHash64(key, std::string_view(message.data(), 1)));
  EXPECT_EQ(0x93f5f5799a932462ull, KeyedHash64(key, std::string_view(message.data(), 8)));
  EXPECT_EQ(0xa129ca6149be45e5ull, KeyedHash64(key, std::string_view(message.data(), 15)));
}

}  // namespace
}  // namespace plat
