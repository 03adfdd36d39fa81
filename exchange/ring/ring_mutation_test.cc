// Ring images of a real ring with bytes flipped: every operation stays inside the image (the sanitizer
// build checks the accesses) and returns.
#include <gtest/gtest.h>

#include <random>

#include "exchange/ring/ring_fuzz_body.h"
#include "exchange/ring/ring_test_util.h"

namespace lw::exchange {
namespace {

TEST(RingMutation, DamagedImagesStayInsideTheMapping) {
  testing::SharedRing shared(testing::kFuzzDataBytes);
  Ring ring = shared.ring();
  for (u32 i = 0; i < 9; ++i) {
    std::vector<u8> body(1 + i * 7, static_cast<u8>('A' + i));
    ring.Append(body.data(), static_cast<u32>(body.size()), i % 3, nullptr);
  }
  std::vector<u8> image(reinterpret_cast<u8*>(shared.header()),
                        reinterpret_cast<u8*>(shared.header()) + sizeof(RingHeader) + testing::kFuzzDataBytes);
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::vector<u8> mutated = image;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int f = 0; f < flips; ++f) {
      // Mostly the data area and the position words, where damage is most likely to mislead.
      const size_t at = random() % 3 == 0 ? 16 + random() % 16 : random() % mutated.size();
      mutated[at] = static_cast<u8>(random());
    }
    testing::RingImageOneInput(mutated.data(), mutated.size());
  }
}

}  // namespace
}  // namespace lw::exchange
