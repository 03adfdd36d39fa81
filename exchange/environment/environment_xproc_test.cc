// Two processes registering environments of different names at the same time get different numbers.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/testing/exchange_test_util.h"
#include "exchange/billboard/member_record.h"
#include "exchange/environment/env_pool.h"
#include "exchange/testing/exchange_test_access.h"

namespace lw::exchange {
namespace {

using testing::BillboardTest;

::testing::Environment* const kEnvironmentXprocCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

// Two child processes each register 100 names of their own in the same mall. The parent then reads
// the ring and expects the 200 entries to carry the numbers 1 to 200, without a repeat or a gap.
TEST_F(BillboardTest, ConcurrentRegistrationsNeverShareANumber) {
  constexpr int kRounds = 100;
  auto b = Published();  // keeps the mall while the children come and go
  ASSERT_NE(b->mall(), nullptr);
  testing::ChildPipes pipes[2];
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = testing::Fork([&, c] {
      auto mine = QueryExchangeBillboard::Create();
      mine->SetMallOptions(options_);
      mine->Publish(0, nullptr, 0, 0);
      // The exit codes tell the parent where a child failed: 10 without a mall, 11 when a
      // registration gave no number.
      if (mine->mall() == nullptr) return 10;
      pipes[c].SayReady();
      // Both children wait here until the parent has heard from each, so that their loops overlap
      // instead of running one after the other.
      pipes[c].AwaitRelease();
      for (int i = 0; i < kRounds; ++i) {
        records::QornLibClient r;
        r.StartRecord("ENVR");
        r.AddCString(110, ("p" + std::to_string(c) + "-" + std::to_string(i)).c_str());
        if (mine->RegisterEnvironment(&r) <= 0) return 11;
      }
      mine.reset();
      testing::RemoveOwnSlotTable();
      return 0;
    });
  }
  for (auto& p : pipes) ASSERT_EQ(p.AwaitReady(), 'y');
  for (auto& p : pipes) p.Release();
  for (pid_t child : children) {
    EXPECT_EQ(testing::WaitChild(child, testing::kBoundMs), 0);
    testing::RemoveObjectsOf(child);
  }
  // Keyed by name, so a lost registration shows up as a smaller map and a shared number as a
  // smaller set below.
  std::map<std::string, i32> numbers;
  Ring ring = b->mall()->MemberRing();
  ring.Collect(TagWord("ENVR"), false, [&](u32, const std::vector<u8>& body) {
    records::QornLibClient r;
    r.AttachTxBuffer(const_cast<u8*>(body.data()), static_cast<i32>(body.size()), 1);
    numbers[RecordText(r, 110, 99)] = RecordNumber(r, 101, 0);
  });
  ASSERT_EQ(numbers.size(), 2u * kRounds);
  std::set<i32> distinct;
  for (const auto& [name, number] : numbers) distinct.insert(number);
  EXPECT_EQ(distinct.size(), 2u * kRounds);
  // With 200 distinct numbers, a lowest of 1 and a highest of 200 leave no room for gaps.
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), 2 * kRounds);
  b.reset();
  lw::exchange::testing::CloseEnvPool();
}

}  // namespace
}  // namespace lw::exchange
