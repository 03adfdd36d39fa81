/*
 * Exercises the platform services on the real processor, stack, environment and kernel generator.
 * Compare-and-swap, fences and the processor count are checked against known answers, while the
 * random sources are judged by statistics and across a fork. The feature words, the temporary-name
 * counter and NUMBER_OF_PROCESSORS are shared by the whole process, so test order and the
 * restoring calls matter.
 */
#include "foundation/system/rsplatform.h"
#include "foundation/testing/foundation_test_access.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

using namespace lw::foundation;

namespace {

struct CasCase {
  u64 before;
  u32 new_lo, new_hi, exp_lo, exp_hi;
  i32 result;
  u64 after;
};

TEST(RSPlatformTest, CompareExchange64AssemblesHalvesAndStoresOnlyOnMatch) {
  // The last row differs from the word only in the lowest bit of the high half, so a comparison of
  // the low half alone would wrongly store.
  const CasCase cases[] = {
      {0x0000000200000001ull, 7, 8, 1, 2, 1, 0x0000000800000007ull},  // (lo 1, hi 2) matches
      {0x0000000200000001ull, 7, 8, 2, 1, 0, 0x0000000200000001ull},  // halves swapped: no match
      {0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 1, ~0ull},
      {~0ull, 0, 0, 0xFFFFFFFF, 0xFFFFFFFE, 0, ~0ull},
  };
  for (const CasCase& c : cases) {
    alignas(8) u64 word = c.before;
    EXPECT_EQ(c.result, RSPlatform::CompareExchange64(&word, c.new_lo, c.new_hi, c.exp_lo, c.exp_hi));
    EXPECT_EQ(c.after, word);
  }
}

TEST(RSPlatformTest, FencesReturnTheCpuWordAndHonourTheNoCpuidWord) {
  EXPECT_EQ(RSPlatform::Instance().cpu_features(), RSPlatform::MemoryFence());
  EXPECT_NE(0u, RSPlatform::Instance().cpu_features() & RSPlatform::kCpuSse2);  // every x86-64 has it
  // kNoCpuid is all ones and so has the SSE and SSE2 bits set too; the fences must compare with
  // the whole word before they test a bit.
  lw::foundation::RSPlatformTestAccess::SetFeatureWords(RSPlatform::kNoCpuid, 0);
  EXPECT_EQ(RSPlatform::kNoCpuid, RSPlatform::MemoryFence());
  EXPECT_EQ(RSPlatform::kNoCpuid, RSPlatform::StoreFence());
  lw::foundation::RSPlatformTestAccess::RestoreProbedFeatureWords();
  EXPECT_EQ(RSPlatform::Instance().cpu_features(), RSPlatform::StoreFence());
}

// Must run before any other test takes a temporary name in this process.
TEST(RSPlatformTest, TempFileNamesCountFromTwoAndFitTheirBuffer) {
  // The first three numbers are printed as signed 32-bit values, so a random value with its top
  // bit set shows a minus sign.
  const std::regex shape(R"(temp_-?\d+_-?\d+_-?\d+_(\d+)\.tmp)");
  char first[RSPlatform::kTempFileNameMax + 1];
  char second[RSPlatform::kTempFileNameMax + 1];
  RSPlatform::TempFileName(first);
  RSPlatform::TempFileName(second);
  std::cmatch m;
  ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
  EXPECT_EQ("2", m[1].str());
  ASSERT_TRUE(std::regex_match(second, m, shape)) << second;
  EXPECT_EQ("3", m[1].str());
  EXPECT_LE(std::strlen(first), 56u);
  RSPlatform::TempFileName(nullptr);  // ignored
}

TEST(RSPlatformTest, ProcessorCountReadsLeadingDigitsElseOnlineProcessors) {
  struct {
    const char* value;  // null: unset
    u32 expected;       // 0xFFFFFFFF: the online count, whatever it is
  } const cases[] = {{"4abc", 4}, {"16", 16}, {"abc", 0}, {"", 0}, {nullptr, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      setenv("NUMBER_OF_PROCESSORS", c.value, 1);
    } else {
      unsetenv("NUMBER_OF_PROCESSORS");
    }
    // No row expects 12345, so a fixed-value row fails if nothing is stored; "abc" must overwrite
    // it with 0.
    u32 n = 12345;
    RSPlatform::ProcessorCount(&n);
    if (c.expected == 0xFFFFFFFF) {
      EXPECT_GE(n, 1u);
    } else {
      EXPECT_EQ(c.expected, n) << (c.value ? c.value : "(unset)");
    }
  }
  unsetenv("NUMBER_OF_PROCESSORS");
  RSPlatform::ProcessorCount(nullptr);  // must not crash
}

// Kept out of line so that the block lies in a frame of its own below the caller's.
__attribute__((noinline)) u32 RoomInsideFrameOf(size_t n) {
  volatile char* block = static_cast<volatile char*>(__builtin_alloca(n));
  block[0] = 1;
  // Adds zero, but reading the block after the call keeps its frame alive while the room is
  // measured.
  return RSPlatform::StackRoomLeft() + (block[0] - 1);
}

TEST(RSPlatformTest, StackRoomLeftShrinksByTheFrameSize) {
  u32 outside = RSPlatform::StackRoomLeft();
  u32 inside = RoomInsideFrameOf(64 * 1024);
  ASSERT_GT(outside, 64u * 1024);
  EXPECT_GE(outside - inside, 64u * 1024);
  EXPECT_LT(outside - inside, 64u * 1024 + 16 * 1024);  // the frame and some call overhead
}

TEST(RSPlatformTest, RandomBitsAreBalancedAndConsecutiveValuesDiffer) {
  for (u32 (*draw)() : {&RSPlatform::Random32, &RSPlatform::FastRandom32}) {
    constexpr int kDraws = 1000000;
    int ones[32] = {};
    u32 prev = draw();
    int repeats = 0;
    for (int i = 0; i < kDraws; ++i) {
      u32 v = draw();
      repeats += v == prev;
      prev = v;
      for (int b = 0; b < 32; ++b) ones[b] += (v >> b) & 1;
    }
    for (int b = 0; b < 32; ++b) {
      // Over a million draws the share of ones has a standard deviation of about 0.0005, so 0.01
      // leaves ample margin.
      EXPECT_NEAR(0.5, ones[b] / static_cast<double>(kDraws), 0.01) << "bit " << b;
    }
    // About 0.0002 equal neighbours are expected in a million 32-bit draws.
    EXPECT_LE(repeats, 2);
  }
}

// A forked child must not hand out the values its parent has buffered.
TEST(RSPlatformTest, ForkedChildDrawsOtherValuesThanItsParent) {
  (void)RSPlatform::Random32();  // fills this thread's buffer
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t child = fork();
  if (child == 0) {
    // The fork handler has raised the generation, so the first call refills the copied buffer and
    // the second reseeds its copied state.
    u32 v[2] = {RSPlatform::Random32(), RSPlatform::FastRandom32()};
    (void)!write(fds[1], v, sizeof v);
    // Leaves without running the exit handlers and stdio flushes inherited from the test process.
    _exit(0);
  }
  u32 theirs[2] = {};
  ASSERT_EQ(static_cast<ssize_t>(sizeof theirs), read(fds[0], theirs, sizeof theirs));
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  // Without the refill, both processes would take the same next buffered word.
  EXPECT_NE(RSPlatform::Random32(), theirs[0]);
  EXPECT_NE(RSPlatform::FastRandom32(), theirs[1]);
}

}  // namespace
