// The definition readers over mutated copies of valid input: flipped bytes, lying length words,
// truncations and inserted bytes never make a reader leave its bytes (the sanitizer build watches).
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "data/testing/definition_reader_walk.h"
#include "records/testing/mutation_test_util.h"

namespace lw::data {
namespace {

std::vector<std::vector<u8>> Seeds() {
  std::vector<std::vector<u8>> seeds;
  const std::string folder = std::string(LW_DATA_SOURCE_DIR) + "/definitions/definition_readers_fuzz_regressions";
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(folder + "/" + e->d_name, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
  }
  return seeds;
}

TEST(DefinitionReaders, SurviveMutatedInput) {
  const std::vector<std::vector<u8>> seeds = Seeds();
  ASSERT_GE(seeds.size(), 8u);
  const u8 bytes[] = {0, 1, '+', 'B', 'E', 's', 't', '8', 'j', 0x80, 0xFF, ',', '=', '\'', '"', ')', '\n'};
  const u32 lengths[] = {0, 1, 7, 8, 9, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000};
  std::mt19937 rng(20261214);
  for (const std::vector<u8>& seed : seeds) {
    testing::WalkDefinitionReaders(seed.data(), seed.size());
    for (int i = 0; i < 3000; ++i) {
      std::vector<u8> m = records::rectest::MutateBytes(seed, bytes, lengths, rng);
      if (!m.empty()) m[0] = seed[0];  // keep the reader the seed is for
      testing::WalkDefinitionReaders(m.data(), m.size());
    }
  }
}

}  // namespace
}  // namespace lw::data
