// Pool images and control files of real content with bytes flipped: every lookup and store stays inside
// the image (the sanitizer build checks the accesses), and the count stays within its bound.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "exchange/environment/environment_fuzz_bodies.h"

namespace lw::exchange {
namespace {

std::vector<u8> MutatedPool(const std::vector<u8>& seed, std::mt19937& random) {
  std::vector<u8> m = seed;
  const int flips = 1 + static_cast<int>(random() % 6);
  for (int f = 0; f < flips; ++f) m[random() % m.size()] = static_cast<u8>(random());
  return m;
}

TEST(EnvironmentMutation, DamagedPoolImagesStayInsideTheMapping) {
  // A sound header for 10 environments, offset entries for 32 and 33, a name list in each slot.
  std::vector<u8> seed;
  auto word = [&](u32 v) { seed.insert(seed.end(), reinterpret_cast<u8*>(&v), reinterpret_cast<u8*>(&v) + 4); };
  for (u32 v : {1u, 8u, 0u, 42u, 42u, 395968u}) word(v);
  word(395968);
  word(395968 + envpool::kSlotBytes);
  for (int i = 2; i < 16; ++i) word(0);
  word(1);
  word(0xFFFFFFFFu);
  records::QornLibClient names;
  names.StartRecord("DATS");
  names.AddCString(110, "alpha");
  names.AddCString(110, "gamma");
  for (int copy = 0; copy < 2; ++copy) {
    std::vector<u8> list(512, 0);
    std::memcpy(list.data(), names.GetTxBuffer(), static_cast<size_t>(names.GetTxLength()));
    seed.insert(seed.end(), list.begin(), list.end());
  }
  std::mt19937 random(99);
  for (int round = 0; round < 3000; ++round) {
    const std::vector<u8> m = MutatedPool(seed, random);
    testing::EnvPoolOneInput(m.data(), m.size());
  }
}

TEST(EnvironmentMutation, DamagedControlFilesGiveABoundedCount) {
  const std::string text = "default:a=1\nsystem:environmentcount=-1\nSYSTEM:ENVIRONMENTCOUNT=12\n";
  const std::vector<u8> seed(text.begin(), text.end());
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    const std::vector<u8> m = MutatedPool(seed, random);
    testing::ZunCtlOneInput(m.data(), m.size());
  }
}

}  // namespace
}  // namespace lw::exchange
