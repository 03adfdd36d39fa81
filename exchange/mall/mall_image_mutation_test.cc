// Mall images with damaged header words and ring headers: the placement check refuses what overlaps or
// leaves the image, and every ring read stays inside it (the sanitizer build checks the accesses).
#include <gtest/gtest.h>

#include <random>

#include "exchange/mall/mall_fuzz_body.h"

namespace lw::exchange {
namespace {

TEST(MallImageMutation, LaidOutImageIsSoundAndDamagedOnesStayInside) {
  testing::MallImage& image = testing::MallImage::Get();
  ASSERT_NE(image.base(), nullptr);
  EXPECT_TRUE(Mall::ImageLooksSound(image.base(), image.bytes()));
  // A placed ring moved over the header, or past the image's end, is refused.
  for (u32 at : {0u, static_cast<u32>(image.bytes()) - 32, mall::kRequestRingAt + 64}) {
    u32 saved;
    std::memcpy(&saved, image.base() + mall::kMemberRingOffset, 4);
    std::memcpy(image.base() + mall::kMemberRingOffset, &at, 4);
    EXPECT_FALSE(Mall::ImageLooksSound(image.base(), image.bytes())) << at;
    std::memcpy(image.base() + mall::kMemberRingOffset, &saved, 4);
  }
  std::mt19937 random(2024);
  for (int round = 0; round < 3000; ++round) {
    std::vector<u8> patches(6 * (1 + random() % 6));
    for (u8& b : patches) b = static_cast<u8>(random());
    testing::MallImageOneInput(patches.data(), patches.size());
  }
  EXPECT_TRUE(Mall::ImageLooksSound(image.base(), image.bytes()));  // every input was undone
}

}  // namespace
}  // namespace lw::exchange
