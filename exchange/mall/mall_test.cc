// The mall across processes (children made with fork()): the header of a fresh mall, one creator among
// openers racing, reuse and a fresh mall after the last user, the machine-wide sequence, the guard
// wait, the local fall-back and the refusal of a damaged mall.
#include "exchange/mall/mall.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "exchange/mall/placed_ring_views_internal.h"
#include "exchange/ring/mapped_rings.h"
#include "exchange/testing/exchange_test_access.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/platform_test_access.h"
#include "platform/testing/poll_until.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using namespace mall;

constexpr int kBoundMs = 60000;

int WaitChild(pid_t pid) {
  int status = 0;
  if (plat::test_support::PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                    std::chrono::milliseconds(kBoundMs), std::chrono::milliseconds(5))) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

u32 WordAt(const u8* base, u32 offset) {
  u32 v;
  std::memcpy(&v, base + offset, 4);
  return v;
}

class MallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lw_mall_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    options_.startup_file = dir_ + "/CrashStartupZun.txt";
    options_.log = [this](const std::string& line) { log_ += line + "\n"; };
    options_.resources = [] { return MachineResources{16ull << 30, 100ull << 30}; };
  }
  void TearDown() override {
    unlink(options_.startup_file.c_str());
    rmdir(dir_.c_str());
    // The shared companions outlive their users by design; tests leave none behind.
    for (bool global : {true, false}) {
      for (const char* b : MallNames::kBuckets) (void)plat::NamedEvent::Unlink(MallNames::Bucket(b, global));
      (void)plat::NamedMutex::Unlink(MallNames::ReplyMutex(global));
      (void)plat::NamedEvent::Unlink(MallNames::ReplyPacing(global));
      for (u32 n : {0u, 1u}) {
        (void)plat::NamedMutex::Unlink(MallNames::Holder(n, global));
      }
    }
  }
  std::string StartupText() {
    std::ifstream in(options_.startup_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string log_;
  MallOptions options_;
};

TEST_F(MallTest, FreshMallHeaderThenReuseThenFreshAgain) {
  std::ofstream(options_.startup_file) << "old\n";
  options_.resources = [] { return MachineResources{512ull << 20, 100ull << 20}; };
  {
    auto mall = Mall::Open(options_);
    ASSERT_NE(mall, nullptr) << log_;
    EXPECT_TRUE(mall->created());
    EXPECT_NE(log_.find("Initialising new Mall"), std::string::npos);
    const u8* b = mall->base();
    EXPECT_EQ(mall->bytes(), SectionBytes(static_cast<size_t>(sysconf(_SC_PAGESIZE))));
    const u32 expected[][2] = {
        {kVersion, 1},           {kVersion + 4, ~1u},    {kVersion + 8, 1},
        {kSize, 60407808},       {kSize + 4, ~60407808u}, {kSize + 8, 60407808},
        {kRunControl, 0},        {kRunControl + 4, ~0u}, {kRunControl + 8, 0},
        {kServiceStopTime + 16, ~0u}, {kServiceStopTime + 28, ~0u}, {kAllStopTime + 16, ~0u},
        {kAllStopTime + 28, ~0u}, {kServiceStopTime, 0}, {kAllStopTime + 32, 0},
        {kMemberRingOffset, 576}, {kRequestRingOffset, 1049280}, {kReplyRingOffset, 17826624},
        {kRunParams, 100},       {kRunParams + 4, 1000000}, {kRunParams + 8, 2000000},
        {kRunParams + 12, 2000}, {kRunParams + 16, 50},  {kRunParams + 20, 0},
        {kSequenceCounter, 0},   {kOwnerMark, 0},
    };
    for (const auto& [offset, value] : expected) EXPECT_EQ(WordAt(b, offset), value) << offset;
    for (const FixedRing& f : kFixedRings) {
      EXPECT_EQ(WordAt(b, f.at + 32), f.size);
      EXPECT_EQ(WordAt(b, f.at + 36), f.mode);
      EXPECT_EQ(WordAt(b, f.at + 40), 0u);
      EXPECT_EQ(WordAt(b, f.at + 44), 64u);
      EXPECT_TRUE(mall->FixedRing(static_cast<u32>(&f - kFixedRings)).valid());
    }
    EXPECT_TRUE(mall->MemberRing().valid());
    // Both stop times read as zero: value and copy 0, complement all ones.
    u8 stop[16] = {1};
    EXPECT_TRUE(mall->GetServiceStopTime(stop));
    EXPECT_EQ(std::count(stop, stop + 16, 0), 16);
    EXPECT_TRUE(mall->GetAllStopTime(stop));
    EXPECT_EQ(mall->RequestRing().size(), 16u << 20);
    EXPECT_EQ(mall->ReplyRing().size(), 32u << 20);
    // The old startup file went; a new mall on a small machine reports both shortages.
    EXPECT_EQ(StartupText(),
              "MEM1,Memory appears to be less than required 1Gb\n"
              "DISK1,Current working disk appears to have less than 1Gb free\n");

    // A doorbell call through fixed ring 5 (record mode 0: read back as "DATS").
    records::QornLibClient call;
    call.StartRecord("CALL");
    call.AddLong(1, 42);
    ASSERT_EQ(mall->PostFixedRing(5, call), 1);
    records::QornLibClient read;
    u32 cursor = 0;
    EXPECT_EQ(mall->ReadFixedRing(5, &cursor, &read), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.GetTxBuffer()), 4), "DATS");
    EXPECT_EQ(mall->ReadFixedRing(5, &cursor, &read), 0);
    EXPECT_EQ(mall->ReadFixedRing(0, &cursor, &read), 0);
    // Another process uses it as it is, and writes no resource lines.
    const u8 record[] = {'B', 'B', 'E', 'D', 1, 2, 3, 4};
    ASSERT_EQ(mall->FixedRing(0).Append(record, sizeof(record), 0, nullptr), 1);
    const pid_t child = fork();
    if (child == 0) {
      std::string log;
      MallOptions options = options_;
      options.log = [&](const std::string& line) { log += line + "\n"; };
      auto other = Mall::Open(options);
      if (other == nullptr || other->created()) _exit(1);
      if (log.find("Using existing Mall") == std::string::npos) _exit(2);
      if (other->GetVersion() != 1 || other->FixedRing(0).Ticker() != 1) _exit(3);
      other.reset();
      _exit(0);
    }
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(StartupText().find("MEM1"), 0u);
    EXPECT_EQ(StartupText().rfind("MEM1"), 0u);
  }
  // After every user ended the next opener lays out a fresh mall.
  log_.clear();
  auto again = Mall::Open(options_);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->created());
  EXPECT_EQ(again->FixedRing(0).Ticker(), 0u);
}

TEST_F(MallTest, OneCreatorAmongOpenersRacing) {
  auto* go = static_cast<std::atomic<u32>*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  go->store(0);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      while (go->load() == 0) {
      }
      auto mall = Mall::Open(MallOptions{});
      if (mall == nullptr) _exit(9);
      const bool created = mall->created();
      // Stay until every opener is in, so that none meets a mall the others already left.
      go->fetch_add(1);
      plat::test_support::PollUntil([&] { return go->load() >= 5; }, std::chrono::seconds(5));
      mall.reset();
      _exit(created ? 1 : 0);
    }
    children.push_back(child);
  }
  go->store(1);
  int creators = 0;
  for (pid_t c : children) {
    const int code = WaitChild(c);
    EXPECT_TRUE(code == 0 || code == 1) << code;
    creators += code == 1;
  }
  EXPECT_EQ(creators, 1);
  munmap(go, 4096);
}

TEST_F(MallTest, NextSequenceFromTwoProcessesIsDistinctAndNeverZero) {
  auto mall = Mall::Open(options_);
  ASSERT_NE(mall, nullptr);
  *reinterpret_cast<u32*>(mall->base() + kSequenceCounter) = 0xFFFFFF00u;
  constexpr int kEach = 2000;
  auto* seen = static_cast<u32*>(
      mmap(nullptr, 2 * kEach * 4, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t child = fork();
    if (child == 0) {
      auto mine = Mall::Open(MallOptions{});
      if (mine == nullptr) _exit(1);
      for (int i = 0; i < kEach; ++i) seen[c * kEach + i] = mine->NextSequence();
      mine.reset();
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t c : children) EXPECT_EQ(WaitChild(c), 0);
  std::set<u32> values(seen, seen + 2 * kEach);
  EXPECT_EQ(values.size(), static_cast<size_t>(2 * kEach));
  EXPECT_EQ(values.count(0), 0u);
  EXPECT_EQ(values.count(1), 0u);
  EXPECT_EQ(WordAt(mall->base(), kSequenceEpoch), 1u);
  munmap(seen, 2 * kEach * 4);
}

TEST_F(MallTest, DifferingGuardPairDelaysRunControlInThirtyMsSteps) {
  auto mall = Mall::Open(options_);
  ASSERT_NE(mall, nullptr);
  Mall::WriteTriple(mall->base(), kRunControl, 3);
  for (int pair : {1, 6, 18}) {
    u32* guard_word = reinterpret_cast<u32*>(mall->base() + kWriteGuards[pair - 1] + 4);
    *guard_word = 7;
    plat::test_support::FakeClock clock;
    int thirty_ms_sleeps = 0;
    clock.OnSleep([&](u32 ms) {
      if (ms == 30 && ++thirty_ms_sleeps == 3) *guard_word = 0;  // mended on the third
    });
    EXPECT_EQ(mall->GetRunControl(), 3u);
    EXPECT_EQ(clock.Sleeps(), (std::vector<u32>{30, 30, 30})) << pair;
  }
  // A pair that never settles delays the read only so long.
  *reinterpret_cast<u32*>(mall->base() + kWriteGuards[0]) = 1;
  plat::test_support::FakeClock clock;
  EXPECT_EQ(mall->GetRunControl(), 3u);
  EXPECT_EQ(clock.SleepCount(), 5000u / 30 + 1);
  EXPECT_NE(log_.find("write guards still differ"), std::string::npos);
}

TEST_F(MallTest, RefusedGlobalNamespaceFallsBackToTheLocalMall) {
  plat::testing::SetGlobalNamespaceRefused(true);
  auto mall = Mall::Open(options_);
  plat::testing::SetGlobalNamespaceRefused(false);
  ASSERT_NE(mall, nullptr) << log_;
  EXPECT_NE(log_.find("Mall Create \\Global CreateFileMapping() Error="), std::string::npos);
  EXPECT_NE(mall->posix_name().find("ZunMall_3L"), std::string::npos) << mall->posix_name();
  EXPECT_FALSE(mall->global());
  EXPECT_EQ(mall->doorbell_name().rfind("Local\\Zun.Doorbell." + std::to_string(getpid()) + ".", 0), 0u)
      << mall->doorbell_name();
}

TEST_F(MallTest, DoorbellAndBucketEventsOfAGlobalMall) {
  auto mall = Mall::Open(options_);
  ASSERT_NE(mall, nullptr);
  EXPECT_EQ(mall->doorbell_name(), "Global\\Zun.Doorbell." + std::to_string(getpid()) + "." +
                                       std::to_string(plat::CurrentThreadId()));
  // Another process signals a bucket event this one waits on.
  const pid_t child = fork();
  if (child == 0) {
    plat::NamedEvent event;
    if (!plat::NamedEvent::OpenExisting(MallNames::Bucket("BUCK0", true), &event).ok()) _exit(1);
    event.Set();
    _exit(0);
  }
  EXPECT_TRUE(mall->bucket(0).Wait(kBoundMs));
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(MallTest, MarkedMallIsUsedOnlyWhileItsHolderLives) {
  auto first = Mall::Open(options_);
  ASSERT_NE(first, nullptr);
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    MallOptions options;
    options.holder = true;
    auto mall = Mall::Open(options);
    char c = mall ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) < 0) _exit(3);
    mall.reset();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  u32* mark = reinterpret_cast<u32*>(first->base() + kOwnerMark);
  mark[0] = mark[1] = 1;

  std::optional<plat::test_support::FakeClock> clock(std::in_place);
  auto held = Mall::Open(options_);
  const std::vector<u32> sleeps = clock->Sleeps();
  clock.reset();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->number(), 0u);
  EXPECT_EQ(mark[0], 0u);
  EXPECT_EQ(mark[1], 1u);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 100u), 299);
  held.reset();

  ASSERT_EQ(write(release[1], "x", 1), 1);
  EXPECT_EQ(WaitChild(holder), 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  // The holder is gone: the marked mall is left for the next number.
  log_.clear();
  auto next = Mall::Open(options_);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->number(), 1u);
  EXPECT_NE(next->posix_name().find("ZunMall_3.1"), std::string::npos) << next->posix_name();
  EXPECT_TRUE(next->created());
}

TEST_F(MallTest, MallWhoseCreatorNeverPublishedIsLeftAfterABoundedWait) {
  auto first = Mall::Open(options_);
  ASSERT_NE(first, nullptr);
  std::memset(first->base() + kVersion, 0, 12);  // as a creator killed while laying it out leaves it
  options_.version_wait_ms = 20;
  auto next = Mall::Open(options_);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->number(), 1u);
  EXPECT_NE(log_.find("Mall 0 was never initialised"), std::string::npos) << log_;
}

TEST_F(MallTest, DamagedMallIsRefused) {
  auto mall = Mall::Open(options_);
  ASSERT_NE(mall, nullptr);
  struct Damage {
    u32 offset;
    u32 value;
  } cases[] = {
      {kMemberRingOffset, 0xFFFFFF00u},             // header outside the mapping
      {kReplyRingOffset, 40000000},                 // data area runs past the end
      {kRequestRingOffset, 1049282},                // not on a word
      {kRequestRingOffset, 1024},                   // over the member ring
      {kFixedRings[3].at + 32, 300000},             // size not a power of two
      {kFixedRings[6].at + 44, 128},                // data offset other than 64
  };
  for (const Damage& d : cases) {
    u32* word = reinterpret_cast<u32*>(mall->base() + d.offset);
    const u32 saved = *word;
    *word = d.value;
    log_.clear();
    EXPECT_EQ(Mall::Open(options_), nullptr) << d.offset;
    EXPECT_NE(log_.find("Major problem, unable to locate/create Mall"), std::string::npos);
    *word = saved;
  }
  EXPECT_NE(Mall::Open(options_), nullptr);
}

// What the process knows of a mall's rings (the first writes it paid on their pages) goes with that
// mall's mapping alone: closing another mall, which unmaps a view, leaves it be.
TEST_F(MallTest, ClosingOneMallKeepsWhatIsKnownOfAnothersRings) {
  auto closed = Mall::Open(options_, 0);
  auto open = Mall::Open(options_, 1);
  ASSERT_NE(closed, nullptr);
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(open->number(), 1u);
  const std::vector<u8> body(4000, 7);
  auto two_laps = [&](Ring ring) {
    const u64 before = testing::RingFirstWritesPaid();
    u32 at = 0;
    for (u32 written = 0; written < 2 * ring.size(); written += static_cast<u32>(body.size())) {
      EXPECT_EQ(ring.Append(body.data(), static_cast<u32>(body.size()), 0, &at), 1);
    }
    return testing::RingFirstWritesPaid() - before;
  };
  EXPECT_EQ(two_laps(open->FixedRing(1)), kFixedRings[1].size / 4096);
  EXPECT_GT(two_laps(closed->FixedRing(1)), 0u);
  closed.reset();
  EXPECT_EQ(two_laps(open->FixedRing(1)), 0u) << "closing the other mall forgot this one's rings";
}

// A process that has just opened a mall paid, as it mapped it, the first writes ahead of where the
// request and reply rings are written next: its first appends there pay none.
TEST_F(MallTest, OpeningAMallPaysTheFirstWritesWhereRequestsAndRepliesGoNext) {
  const u64 before_open = testing::RingFirstWritesPaid();
  auto mall = Mall::Open(options_);
  ASSERT_NE(mall, nullptr);
  EXPECT_GT(testing::RingFirstWritesPaid(), before_open);
  const std::vector<u8> body(200, 7);
  for (Ring ring : {mall->RequestRing(), mall->ReplyRing()}) {
    const u64 before = testing::RingFirstWritesPaid();
    u32 at = 0;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(ring.Append(body.data(), static_cast<u32>(body.size()), 0, &at), 1);
    EXPECT_EQ(testing::RingFirstWritesPaid() - before, 0u) << "ring at " << ring.data() - mall->base();
  }
}

// A thread keeps the views of the mall it asked for last: asked of two malls in turn, and of one opened
// again after it was closed, each getter answers with a view into the mall it was asked of. The library's
// own inline readers of those views ask first, while the thread's copies are another mall's.
TEST_F(MallTest, RingGettersAnswerForTheMallAskedWhileMallsComeAndGo) {
  auto first = Mall::Open(options_, 0);
  auto second = Mall::Open(options_, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto expect_own_rings = [](const Mall& m) {
    const RequestAndReplyRings both = RequestAndReplyRingsOf(m);
    const struct {
      Ring ring;
      u32 at;
    } placed[] = {{both.requests, kRequestRingAt}, {both.replies, kReplyRingAt},
                  {RequestRingOf(m), kRequestRingAt},
                  {m.MemberRing(), kMemberRingAt}, {m.RequestRing(), kRequestRingAt}, {m.ReplyRing(), kReplyRingAt}};
    for (const auto& p : placed) {
      EXPECT_TRUE(p.ring.valid());
      EXPECT_EQ(p.ring.data(), m.base() + p.at + sizeof(RingHeader)) << "ring at " << p.at << " of mall " << m.number();
    }
  };
  for (int round = 0; round < 2; ++round) {
    expect_own_rings(*first);
    expect_own_rings(*second);
  }
  first.reset();
  expect_own_rings(*second);
  first = Mall::Open(options_, 0);
  ASSERT_NE(first, nullptr);
  expect_own_rings(*first);
  expect_own_rings(*second);
}

}  // namespace
}  // namespace lw::exchange
