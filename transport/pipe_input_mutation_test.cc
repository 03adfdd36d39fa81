// Seeded mutations of server replies and pipe names through the same walks as the fuzz targets: every
// build checks the readers' promises; the sanitizer build also catches any read outside the bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "records/testing/mutation_test_util.h"
#include "transport/testing/pipe_input_walk.h"

namespace lw::transport {
namespace {

// Keeps zero bytes, provided the string was itself built with an explicit length.
std::vector<u8> Bytes(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

TEST(PipeInputMutation, ReplyReaderKeepsItsPromisesOnMutatedReplies) {
  // A fixed seed repeats the same generator sequence on each run. The generator is shared by all
  // the seeds below, so a failing iteration depends on the ones before it.
  std::mt19937 rng(20261214);
  const u8 kBytes[] = {0, 1, 7, 8, 9, 0x40, 0xFF, 'Q', 'E', '+'};
  const u32 kLengths[] = {0, 1, 7, 8, 9, 16, 71, 72, 73, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  // One byte stands before each tag. The first seed is 1 + 14 bytes; in the last, the length word
  // 0x30 covers 8 + 40 bytes and "tail" lies beyond the record.
  std::vector<std::vector<u8>> seeds = {
      Bytes(std::string("\x11" "REPL\x0E\0\0\0E\x01\x07\0\0\0", 15)),
      Bytes(std::string("\xF3" "QERR\x08\0\0\0", 9)),
      Bytes(std::string("\x20" "ARAY\x30\0\0\0", 9) + std::string(40, 'x') + "tail"),
  };
  for (const auto& seed : seeds) {
    // The unchanged seed must pass first, so that a later failure comes from a mutation.
    ASSERT_TRUE(testing::WalkPipeReply(seed.data(), seed.size()));
    for (int i = 0; i < 3000; ++i) {
      records::rectest::ExactBytes m(records::rectest::MutateBytes(seed, kBytes, kLengths, rng));
      ASSERT_TRUE(testing::WalkPipeReply(m.data(), m.size())) << "iteration " << i;
    }
  }
}

TEST(PipeInputMutation, NameMappingKeepsEveryNameInsideThePipeFolder) {
  std::mt19937 rng(20261215);
  const u8 kBytes[] = {'/', '\\', '.', '%', ' ', 0, 0x80, 0xFF, 'A', 'z'};
  // The bytes of "/../" and "\..\", which read the same in either byte order.
  const u32 kLengths[] = {0x2F2E2E2F, 0x5C2E2E5C, 0};
  // The second seed has the prefix in upper case and separators that become %2F. The third gives a
  // 95-character file name, longer than the 69 of the digest form.
  std::vector<std::vector<u8>> seeds = {Bytes("\\\\.\\pipe\\TavelinQueryExchange"), Bytes("\\\\.\\PIPE\\a/../b"),
                                        Bytes("\\\\.\\pipe\\" + std::string(90, 'Q'))};
  for (const auto& seed : seeds) {
    ASSERT_TRUE(testing::WalkPipeName(seed.data(), seed.size()));
    for (int i = 0; i < 3000; ++i) {
      records::rectest::ExactBytes m(records::rectest::MutateBytes(seed, kBytes, kLengths, rng));
      ASSERT_TRUE(testing::WalkPipeName(m.data(), m.size())) << "iteration " << i;
    }
  }
}

}  // namespace
}  // namespace lw::transport
