// The descriptor's flow ring and its debug object: which points are recorded at which levels, which are
// also traced, the "QERD" dump newest first (also once the ring has wrapped), and the descriptor's place
// in the debug object's list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exchange/request/request_debug_sink.h"
#include "exchange/request/request_desc.h"
#include "records/client/qorn_lib_decoder.h"

namespace lw::exchange {
namespace {

class FakeDebug final : public RequestDebugSink {
 public:
  explicit FakeDebug(i32 level) : level_(level) {}
  i32 DebugLevel() const override { return level_; }
  void LogText(i64 code, const char* text) override { lines.push_back(std::to_string(code) + " " + text); }
  void AddDescriptor(QueryExchangeRequestDesc* d) override { listed.push_back(d); }
  void RemoveDescriptor(QueryExchangeRequestDesc* d) override {
    listed.erase(std::remove(listed.begin(), listed.end(), d), listed.end());
  }
  std::vector<std::string> lines;
  std::vector<QueryExchangeRequestDesc*> listed;

 private:
  i32 level_;
};

struct Dump {
  i64 counter = 0;
  std::vector<u32> points;
  bool embedded = false;
};

Dump Read(const QueryExchangeRequestDesc& d, i32 level) {
  records::QornLibClient out;
  d.WriteFlowRing(&out, level);
  Dump dump;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetTxBuffer()), 4), "QERD");
  records::QornLibClientDecoder f(out.GetTxBuffer(), out.GetTxLength());
  while (f.Next()) {
    if (f.GetId() == 121) dump.counter = f.GetLong();
    if (f.GetId() == 120) dump.points.push_back(static_cast<u32>(f.GetLong()));
    if (f.GetType() == '+') dump.embedded = true;
  }
  return dump;
}

TEST(DescriptorFlow, LevelsDecideWhatIsRecordedAndWhatIsTraced) {
  struct Case {
    i32 level;        // of the point
    i32 desc_level;   // the descriptor's flow level
    i32 debug_level;  // -1: no debug object
    bool recorded;
    bool traced;
  } cases[] = {
      {5, 0, 2, false, false},  // above both levels
      {2, 0, 2, true, false},   // at the debug object's level
      {0, 0, 2, true, false},   // level 0 always records
      {-3, 0, 2, true, false},
      {9, 9, 2, true, true},    // at the descriptor's level; a descriptor at 8 or more traces
      {8, 8, 2, true, true},
      {7, 7, 2, true, false},
      {6, 0, 7, true, true},    // a debug object at 7 or more traces every point
      {8, 0, 7, false, false},
      {20, 0, -1, true, false},  // without a debug object, up to 20
      {21, 0, -1, false, false},
      {21, 30, -1, true, false},  // nothing traced without a debug object
  };
  for (const Case& c : cases) {
    FakeDebug debug(c.debug_level);
    QueryExchangeRequestDesc d(nullptr);
    d.SetFlowLevel(c.desc_level);
    if (c.debug_level >= 0) d.SetDebug(&debug, 1);
    d.RecordFlowAtLevel(c.level, 4242);
    const Dump dump = Read(d, 0);
    const std::string what = std::to_string(c.level) + "/" + std::to_string(c.desc_level) + "/" +
                             std::to_string(c.debug_level);
    EXPECT_EQ(dump.points == std::vector<u32>{4242}, c.recorded) << what;
    EXPECT_EQ(debug.lines.size(), c.traced ? 1u : 0u) << what;
    if (c.traced && !debug.lines.empty()) {
      char expect[80];
      std::snprintf(expect, sizeof expect, "4242 Req %p Flow 4242", static_cast<const void*>(&d));
      EXPECT_EQ(debug.lines[0], expect);
    }
  }
}

TEST(DescriptorFlow, TheDumpIsNewestFirstAlsoAfterTheRingWrapped) {
  QueryExchangeRequestDesc empty(nullptr);
  Dump none = Read(empty, 9);
  EXPECT_EQ(none.counter, -1);
  EXPECT_TRUE(none.points.empty());

  QueryExchangeRequestDesc d(nullptr);
  for (u32 p = 1; p <= 3; ++p) d.RecordFlow(p);
  Dump three = Read(d, 0);
  EXPECT_EQ(three.counter, 2);
  EXPECT_EQ(three.points, (std::vector<u32>{3, 2, 1}));

  for (u32 p = 4; p <= 600; ++p) d.RecordFlow(p);
  Dump wrapped = Read(d, 0);
  EXPECT_EQ(wrapped.counter, 599);
  ASSERT_EQ(wrapped.points.size(), QueryExchangeRequestDesc::kFlowRingSize);
  EXPECT_EQ(wrapped.points.front(), 600u);
  EXPECT_EQ(wrapped.points.back(), 600u - QueryExchangeRequestDesc::kFlowRingSize + 1);
  EXPECT_TRUE(std::is_sorted(wrapped.points.rbegin(), wrapped.points.rend()));

  // The request record goes with the dump from level 7; a record already started is added to.
  records::QornLibClient root;
  root.StartRecord("BUCK");
  root.AddCString(3, "name");
  d.root = &root;
  EXPECT_FALSE(Read(d, 6).embedded);
  EXPECT_TRUE(Read(d, 7).embedded);
  records::QornLibClient started;
  started.StartRecord("DATS");
  d.WriteFlowRing(&started, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(started.GetTxBuffer()), 4), "DATS");
}

TEST(DescriptorFlow, ThreadsRecordSideBySideWithoutLosingCount) {
  QueryExchangeRequestDesc d(nullptr);
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 4; ++t) {
    threads.emplace_back([&d, t] {
      for (u32 i = 0; i < 1000; ++i) d.RecordFlow(t * 10000 + i + 1);
    });
  }
  for (std::thread& t : threads) t.join();
  const Dump dump = Read(d, 0);
  EXPECT_EQ(dump.counter, 3999);
  ASSERT_EQ(dump.points.size(), QueryExchangeRequestDesc::kFlowRingSize);
  std::set<u32> distinct(dump.points.begin(), dump.points.end());
  EXPECT_EQ(distinct.size(), dump.points.size()) << "each slot holds its own point";
  EXPECT_EQ(distinct.count(0), 0u);
}

// A descriptor is made in memory that held other bytes (here 0xAB), as a serving loop's stack does. A
// reader dumping it while two threads record must only ever see recorded points, never those bytes.
TEST(DescriptorFlow, ADumpBesideRecordingThreadsShowsOnlyRecordedPoints) {
  alignas(QueryExchangeRequestDesc) unsigned char storage[sizeof(QueryExchangeRequestDesc)];
  constexpr u32 kPoints = 40;
  for (int round = 0; round < 300; ++round) {
    std::memset(storage, 0xAB, sizeof storage);
    auto* d = new (storage) QueryExchangeRequestDesc(nullptr);
    std::atomic<int> writing{2};
    std::vector<std::thread> writers;
    for (u32 t = 1; t <= 2; ++t) {
      writers.emplace_back([d, t, &writing] {
        for (u32 i = 1; i <= kPoints; ++i) d->RecordFlow(t * 1000 + i);
        writing.fetch_sub(1);
      });
    }
    bool stray = false;
    u32 seen = 0;
    while (!stray) {
      const bool last = writing.load() == 0;
      const Dump dump = Read(*d, 0);
      EXPECT_EQ(dump.counter + 1, static_cast<i64>(dump.points.size()));
      for (u32 p : dump.points) {
        if (p / 1000 < 1 || p / 1000 > 2 || p % 1000 < 1 || p % 1000 > kPoints) stray = true, seen = p;
      }
      if (last) break;
    }
    for (std::thread& t : writers) t.join();
    ASSERT_FALSE(stray) << "round " << round << " showed " << seen;
    EXPECT_EQ(Read(*d, 0).points.size(), 2 * kPoints);
    d->~QueryExchangeRequestDesc();
  }
}

TEST(DescriptorFlow, ADescriptorIsListedWithOneDebugObjectWhileItLives) {
  FakeDebug first(2), second(2);
  {
    QueryExchangeRequestDesc d(nullptr);
    d.SetDebug(&first, 3);
    d.SetDebug(&first, 4);  // the same object: listed once
    EXPECT_EQ(first.listed.size(), 1u);
    EXPECT_EQ(d.debug_state(), 4);
    d.SetDebug(&second, 1);
    EXPECT_TRUE(first.listed.empty()) << "moved to the other object";
    EXPECT_EQ(second.listed, std::vector<QueryExchangeRequestDesc*>{&d});
  }
  EXPECT_TRUE(second.listed.empty()) << "gone with the descriptor";
}

}  // namespace
}  // namespace lw::exchange
