#include "exchange/perf/performance_block.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exchange/perf/performance_clock.h"
#include "exchange/testing/exchange_test_util.h"
#include "platform/shared_memory.h"
#include "platform/testing/fake_clock.h"

namespace lw::exchange {
namespace {

::testing::Environment* const kPerformanceBlockCleanup =
    ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({ProcessWideTimerName()}));

class ScriptedClock {
 public:
  // One timing of d ticks ending at calendar second `at`.
  void Time(QornLibPerformanceBlock* b, i64 d, i64 at = 0) {
    clock_.SetWallMs(at * 1000);
    const u64 start = 1000;
    clock_.SetMonotonicNs(start + static_cast<u64>(d));
    b->Stop(start);
  }

 private:
  plat::test_support::FakeClock clock_;
};

constexpr i64 kSecond = 1000000000;

// Runs first in the program: nothing has opened the section yet.
TEST(PerformanceTimer, SecondsAreZeroBeforeTheSectionIsOpen) {
  EXPECT_EQ(TicksToSeconds(kSecond), 0.0);
  ASSERT_TRUE(OpenProcessWideTimer());
  EXPECT_EQ(TicksToSeconds(kSecond), 1.0);
}

TEST(PerformanceTimer, LargeTickCountsKeepTheirPrecision) {
  ASSERT_TRUE(OpenProcessWideTimer());
  // The whole seconds and the rest are each exact, so the result is the correctly rounded quotient.
  for (i64 ticks : {i64{1} << 62, (i64{1} << 62) + 123456789, INT64_MAX}) {
    const long double exact = static_cast<long double>(ticks) / 1e9L;
    EXPECT_EQ(TicksToSeconds(ticks), static_cast<f64>(exact)) << ticks;
  }
  EXPECT_EQ(TicksToSeconds(3 * kSecond + 250000000), 3.25);
  EXPECT_EQ(TicksToSeconds(-kSecond / 2), -0.5);
}

TEST(PerformanceTimer, TheSeventhTimingOverwritesTheOldestSample) {
  ScriptedClock clock;
  QornLibPerformanceBlock b;
  for (i64 d = 1; d <= 3; ++d) clock.Time(&b, d);
  EXPECT_EQ(b.GetSample(0), 3);
  EXPECT_EQ(b.GetSample(2), 1);
  EXPECT_EQ(b.GetSample(3), 0);
  for (i64 d = 4; d <= 7; ++d) clock.Time(&b, d);
  EXPECT_EQ(b.SampleCount, 6u);
  EXPECT_EQ(b.Samples[0], 7);  // slot 0 overwritten
  EXPECT_EQ(b.GetSample(0), 7);
  EXPECT_EQ(b.GetSample(5), 2);
  EXPECT_EQ(b.GetSample(6), 0);
  EXPECT_EQ(b.GetSample(-1), 0);
  // Round the ring once more: every position still gives the i-th newest.
  for (i64 d = 8; d <= 13; ++d) clock.Time(&b, d);
  for (i32 i = 0; i < 6; ++i) EXPECT_EQ(b.GetSample(i), 13 - i) << i;
}

TEST(PerformanceTimer, ReadOutByAttribute) {
  ScriptedClock clock;
  ASSERT_TRUE(OpenProcessWideTimer());
  QornLibPerformanceBlock b;
  clock.Time(&b, 1 * kSecond);
  EXPECT_EQ(b.GetDouble(6), 0.0);  // one timing: no average without the longest
  clock.Time(&b, 3 * kSecond);
  b.Hit();
  EXPECT_EQ(b.GetLong(2), 3);
  EXPECT_DOUBLE_EQ(b.GetDouble(3), 2.0);
  EXPECT_DOUBLE_EQ(b.GetDouble(4), 3.0);
  EXPECT_DOUBLE_EQ(b.GetDouble(6), 1.0);  // the shorter of two
  EXPECT_DOUBLE_EQ(b.GetDouble(7), 1.0);  // population deviation of {1, 3}
  EXPECT_DOUBLE_EQ(b.GetDouble(100), 1.0);
  EXPECT_DOUBLE_EQ(b.GetDouble(101), 3.0);
  EXPECT_EQ(b.GetDouble(102), 0.0);
  EXPECT_EQ(b.GetDouble(8), 0.0);
  EXPECT_EQ(b.GetLong(3), 0);
  std::string text;
  EXPECT_FALSE(b.GetText(1, &text));  // no name
  EXPECT_FALSE(b.GetText(2, &text));

  // Three timings 1, 2, 6 s: mean 3, variance (1 + 4 + 36) / 3 - 9 = 14 / 3.
  QornLibPerformanceBlock c;
  for (i64 s : {1, 2, 6}) clock.Time(&c, s * kSecond);
  EXPECT_NEAR(c.GetDouble(7), std::sqrt(14.0 / 3.0), 1e-12);
  EXPECT_DOUBLE_EQ(c.GetDouble(6), 1.5);
}

TEST(PerformanceTimer, RoundingNeverGivesANegativeVariance) {
  ASSERT_TRUE(OpenProcessWideTimer());
  QornLibPerformanceBlock b;
  b.Count = 3;
  b.TotalTicks = 3 * kSecond;
  b.SumSquares = 3.0 - 1e-12;  // a little below what three equal timings give
  EXPECT_EQ(b.GetDouble(7), 0.0);
}

TEST(PerformanceTimer, TheLaterOfTwoEqualLongestTimingsSetsTheTime) {
  ScriptedClock clock;
  QornLibPerformanceBlock b;
  clock.Time(&b, 5, 1000);
  clock.Time(&b, 2, 1500);
  EXPECT_EQ(b.MaxTime, 1000);
  clock.Time(&b, 5, 2000);
  EXPECT_EQ(b.MaxTicks, 5);
  EXPECT_EQ(b.MaxTime, 2000);
  std::string text;
  ASSERT_TRUE(b.GetText(5, &text));
  const time_t t = 2000;
  char expected[64];
  struct tm local {};
  ASSERT_NE(asctime_r(localtime_r(&t, &local), expected), nullptr);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.back(), '\n');
  b.MaxTime = INT64_MAX;  // no calendar year for it
  ASSERT_TRUE(b.GetText(5, &text));
  EXPECT_EQ(text, "Unknown");
}

TEST(PerformanceTimer, ABlockWithAWrongMarkerReadsAsEmpty) {
  ScriptedClock clock;
  QornLibPerformanceBlock* b = FindOrCreateBlock("wrong.marker");
  ASSERT_NE(b, nullptr);
  clock.Time(b, kSecond);
  b->Hit();
  b->marker = 120;  // the historic size, not this build's
  std::string text;
  EXPECT_FALSE(b->GetText(1, &text));
  EXPECT_EQ(b->GetLong(2), 0);
  EXPECT_EQ(b->GetDouble(3), 0.0);
  EXPECT_EQ(b->GetDouble(100), 0.0);
  b->ResetChecked();
  EXPECT_EQ(b->Count, 1u);  // left alone
  b->Reset();
  EXPECT_EQ(b->Count, 0u);
  EXPECT_EQ(b->Hits, 0u);
  EXPECT_EQ(b->SampleCount, 0u);
  b->marker = sizeof(QornLibPerformanceBlock);
  ASSERT_TRUE(b->GetText(1, &text));
  EXPECT_EQ(text, "wrong.marker");  // the name stays
}

TEST(PerformanceTimer, BlocksAreFoundByExactNameWhereverTheyLie) {
  QornLibPerformanceBlock* a = FindOrCreateBlock("find.a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(FindOrCreateBlock("find.a"), a);
  QornLibPerformanceBlock* upper = FindOrCreateBlock("FIND.A");
  EXPECT_NE(upper, a);
  EXPECT_EQ(GetBlock(0), upper);  // new blocks go to the head
  EXPECT_EQ(FindOrCreateBlock(nullptr), nullptr);
  EXPECT_EQ(GetBlock(-1), nullptr);
  // Enough blocks that the list holds links of both signs (heap blocks lie above and below each other).
  std::vector<QornLibPerformanceBlock*> made;
  std::vector<char> filler_keep;
  for (int i = 0; i < 64; ++i) {
    made.push_back(FindOrCreateBlock(("find.many." + std::to_string(i)).c_str()));
    if (i % 3 == 0) filler_keep.resize(filler_keep.size() + 200);  // moves later blocks about
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(FindOrCreateBlock(("find.many." + std::to_string(i)).c_str()), made[i]);
  EXPECT_EQ(FindOrCreateBlock("find.a"), a);
  i32 n = 0;
  while (GetBlock(n) != nullptr) ++n;
  EXPECT_GE(n, 66);
  EXPECT_EQ(GetBlock(n), nullptr);
}

TEST(PerformanceTimer, ConcurrentCreatorsMakeEachNameOnce) {
  std::vector<std::thread> threads;
  std::vector<std::vector<QornLibPerformanceBlock*>> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < 40; ++i) seen[t].push_back(FindOrCreateBlock(("race." + std::to_string(i)).c_str()));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
  std::set<std::string> names;
  i32 races = 0;
  for (i32 i = 0; QornLibPerformanceBlock* b = GetBlock(i); ++i) {
    if (b->name != nullptr && std::string(b->name).rfind("race.", 0) == 0) {
      ++races;
      names.insert(b->name);
    }
  }
  EXPECT_EQ(races, 40);
  EXPECT_EQ(names.size(), 40u);
}

// A process that makes its section removes those that ended processes left behind.
TEST(PerformanceTimer, SectionsOfEndedProcessesAreRemoved) {
  ASSERT_TRUE(OpenProcessWideTimer());
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const std::string leftover = "RS.ProcessWide.16." + std::to_string(ended);
  {
    plat::SharedMemory shm;
    ASSERT_TRUE(plat::SharedMemory::Open(leftover, 16, plat::ShmMode::kOpenOrCreate, &shm).ok());
  }  // closed, not removed: as a killed process leaves it
  const std::string file = "/dev/shm" + plat::ShmObjectName(leftover);
  ASSERT_EQ(::access(file.c_str(), F_OK), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child has no section of its own yet (after fork it leaves the parent's alone).
    const bool opened = OpenProcessWideTimer() && FindOrCreateBlock("child") != nullptr;
    (void)plat::SharedMemory::Unlink(ProcessWideTimerName());
    ::_exit(opened ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  (void)plat::SharedMemory::Unlink(leftover);
  // The parent's list did not get the child's block.
  for (i32 i = 0; QornLibPerformanceBlock* b = GetBlock(i); ++i) EXPECT_STRNE(b->name, "child");
}

}  // namespace
}  // namespace lw::exchange
