// The ring between real processes (children made with fork() over a shared mapping): writers and readers of
// self-checking records, a claim race, and writers killed while they hold the ring lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "exchange/ring/ring_buffer.h"
#include "exchange/ring/ring_test_util.h"
#include "exchange/testing/exchange_test_access.h"
#include "platform/futex.h"
#include "platform/testing/poll_until.h"
#include "platform/testing/thread_park.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using testing::Fork;
using testing::SharedRing;
using testing::WaitChild;

constexpr int kBoundMs = 120000;

// A record body: writer, sequence, length, payload derived from both, and a checksum over all.
std::vector<u8> MakeRecord(u32 writer, u32 seq) {
  const u32 n = 16 + (seq * 7 + writer * 13) % 180;
  std::vector<u8> b(n);
  std::memcpy(b.data(), &writer, 4);
  std::memcpy(b.data() + 4, &seq, 4);
  for (u32 i = 12; i < n; ++i) b[i] = static_cast<u8>(writer * 31 + seq + i);
  u32 sum = n;
  for (u32 i = 12; i < n; ++i) sum = sum * 33 + b[i];
  std::memcpy(b.data() + 8, &sum, 4);
  return b;
}

bool Verify(const std::vector<u8>& b, u32* writer, u32* seq) {
  if (b.size() < 16) return false;
  u32 sum_stored;
  std::memcpy(writer, b.data(), 4);
  std::memcpy(seq, b.data() + 4, 4);
  std::memcpy(&sum_stored, b.data() + 8, 4);
  return MakeRecord(*writer, *seq) == b && sum_stored != 0;
}

TEST(RingAcrossProcesses, WritersAndReadersOfSelfCheckingRecords) {
  constexpr u32 kWriters = 4;
  constexpr u32 kReaders = 2;
  constexpr u32 kPerWriter = 100000;
  SharedRing shared(65536);
  auto* done = reinterpret_cast<std::atomic<u32>*>(shared.extra());
  done->store(0);
  std::vector<pid_t> writers;
  std::vector<pid_t> readers;
  for (u32 r = 0; r < kReaders; ++r) {
    readers.push_back(Fork([&] {
      Ring ring = shared.ring();
      u32 last[kWriters] = {};
      bool seen[kWriters] = {};
      bool lapped[kWriters] = {};  // a result 2 since this writer's last delivered record
      u32 cursor = 0;
      std::vector<u8> body;
      u32 delivered = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
      while (std::chrono::steady_clock::now() < deadline) {
        const bool finished = done->load() == kWriters;
        const i32 result = ring.ReadNext(&cursor, &body, 0);
        if (result == kReadDelivered) {
          u32 w, s;
          if (!Verify(body, &w, &s) || w >= kWriters) return 1;
          const u32 expected = seen[w] ? last[w] + 1 : 0;
          if (seen[w] && s <= last[w]) return 2;   // sequences only grow per writer
          if (s != expected && !lapped[w]) return 6;  // and skip only where the reader was lapped
          seen[w] = true;
          lapped[w] = false;
          last[w] = s;
          ++delivered;
        } else if (result == kReadOutside) {
          for (bool& l : lapped) l = true;
          cursor = ring.OldestReadable();
        } else if (result == kReadNothing && finished) {
          break;
        } else if (result != kReadBeingWritten && result != kReadNothing) {
          return 3;
        }
      }
      // A reader never lapped passed every record, so it met every writer. One that was lapped may have
      // lost a whole writer's records: a reader the scheduler held back while the writers filled the ring
      // many times over sees only the last lap's.
      for (u32 w = 0; w < kWriters; ++w) {
        if (!seen[w] && !lapped[w]) return 4;
      }
      return delivered > 0 ? 0 : 5;
    }));
  }
  for (u32 w = 0; w < kWriters; ++w) {
    writers.push_back(Fork([&, w] {
      Ring ring = shared.ring();
      for (u32 s = 0; s < kPerWriter; ++s) {
        const std::vector<u8> b = MakeRecord(w, s);
        if (ring.Append(b.data(), static_cast<u32>(b.size()), 0, nullptr) != 1) return 1;
      }
      done->fetch_add(1);
      return 0;
    }));
  }
  for (pid_t p : writers) EXPECT_EQ(WaitChild(p, kBoundMs), 0);
  for (pid_t p : readers) EXPECT_EQ(WaitChild(p, kBoundMs), 0);
  Ring ring = shared.ring();
  EXPECT_EQ(ring.Ticker(), kWriters * kPerWriter);
  EXPECT_EQ(ring.WrapCount(), ring.WritePos() / 65536);
  EXPECT_EQ(ring.CompletePos(), ring.WritePos());
}

TEST(RingAcrossProcesses, OneClaimerWinsAndIsStamped) {
  SharedRing shared(4096);
  Ring ring = shared.ring();
  const std::vector<u8> request = {'Q', 'E', 'R', 'Q', 0, 0, 0, 0};
  u32 pos = 0;
  ASSERT_EQ(ring.Append(request.data(), 8, 0, &pos), 1);
  auto* go = reinterpret_cast<std::atomic<u32>*>(shared.extra());
  go->store(0);
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(Fork([&] {
      Ring mine = shared.ring();
      while (go->load() == 0) {
      }
      return mine.SwapTag(pos, TagWord("QERQ"), TagWord("QERS"), true) == 1 ? 11 : 10;
    }));
  }
  go->store(1);
  int winners = 0;
  pid_t winner = 0;
  for (pid_t p : children) {
    const int code = WaitChild(p, kBoundMs);
    EXPECT_TRUE(code == 10 || code == 11);
    if (code == 11) {
      ++winners;
      winner = p;
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(RingTestAccess::WordAt(ring, pos + kClaimerPidAt), static_cast<u32>(winner));
  EXPECT_EQ(RingTestAccess::WordAt(ring, pos + kRecordHeaderBytes), TagWord("QERS"));
  EXPECT_EQ(ring.Requeue(pos), 1);
  EXPECT_EQ(RingTestAccess::WordAt(ring, pos + kRecordHeaderBytes), TagWord("QERQ"));
  EXPECT_EQ(RingTestAccess::WordAt(ring, pos + kClaimerPidAt) | RingTestAccess::WordAt(ring, pos + kClaimerTidAt), 0u);
  EXPECT_EQ(RingTestAccess::WordAt(ring, pos + kRetryCountAt), 1u);
  *reinterpret_cast<u32*>(shared.data() + ((pos + kRetryCountAt) & 4095)) = 255;
  EXPECT_EQ(ring.Requeue(pos), 1);
  EXPECT_EQ(RingTestAccess::WordAt(ring, pos + kRetryCountAt), 255u);
}

// A child that appends one request and stops for good inside the append, holding the lock.
std::atomic<u32>* g_stopped_flag = nullptr;
void StopInsideAppend() {
  g_stopped_flag->store(1);
  for (;;) pause();
}

// Forks that child with a record of `body_len` bytes (a request tag, then 9s) and returns once it stopped
// inside the append; 0 when it never got there.
pid_t ForkStoppedInsideAppend(SharedRing& shared, u32 body_len) {
  g_stopped_flag = reinterpret_cast<std::atomic<u32>*>(shared.extra());
  g_stopped_flag->store(0);
  const pid_t child = Fork([&] {
    lw::exchange::testing::SetRingAppendHook(&StopInsideAppend);
    std::vector<u8> half(body_len, 9);
    std::copy_n("QERQ", 4, half.begin());
    shared.ring().Append(half.data(), static_cast<u32>(half.size()), 0, nullptr);
    return 1;
  });
  plat::test_support::PollUntil([] { return g_stopped_flag->load() != 0; }, std::chrono::seconds(30));
  if (g_stopped_flag->load() == 1u) return child;
  kill(child, SIGKILL);
  WaitChild(child, kBoundMs);
  return 0;
}

enum class After { kAppend, kSwapTag, kReadAt, kReadInfoAt, kCollect };

TEST(RingAcrossProcesses, KilledWriterHoldingTheLockStopsNobody) {
  for (After after : {After::kAppend, After::kSwapTag, After::kReadAt, After::kReadInfoAt, After::kCollect}) {
    SCOPED_TRACE(static_cast<int>(after));
    SharedRing shared(4096);
    Ring ring = shared.ring();
    const std::vector<u8> earlier = {'Q', 'E', 'R', 'Q', 1, 2, 3, 4};
    u32 earlier_pos = 0;
    ASSERT_EQ(ring.Append(earlier.data(), 8, 0, &earlier_pos), 1);
    const u32 stuck_pos = ring.WritePos();
    const pid_t child = ForkStoppedInsideAppend(shared, 12);
    ASSERT_NE(child, 0);
    kill(child, SIGKILL);
    EXPECT_EQ(WaitChild(child, kBoundMs), -1);

    const auto start = std::chrono::steady_clock::now();
    std::vector<u8> out;
    switch (after) {
      case After::kAppend: {
        const std::vector<u8> next = {'Q', 'E', 'R', 'Q', 5};
        EXPECT_EQ(ring.Append(next.data(), 5, 0, nullptr), 1);
        break;
      }
      case After::kSwapTag:
        EXPECT_EQ(ring.SwapTag(earlier_pos, TagWord("QERQ"), TagWord("QERS"), true), 1);
        break;
      case After::kReadAt:
        EXPECT_EQ(ring.ReadAt(earlier_pos, &out), 1);
        EXPECT_EQ(out, earlier);
        break;
      case After::kReadInfoAt: {
        Ring::RecordInfo info;
        EXPECT_EQ(ring.ReadInfoAt(earlier_pos, &info), 1);
        break;
      }
      case After::kCollect:
        EXPECT_GE(ring.Collect(0, false, nullptr), 2);
        break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Whichever operation freed the dead owner's lock mended the half-written record before letting go:
    // a lock-free reader passes it at once, released with a tag nobody takes for a request.
    EXPECT_EQ(ring.CompletePos(), ring.WritePos());
    u32 cursor = stuck_pos;
    ASSERT_EQ(ring.ReadNext(&cursor, &out, 0), kReadDelivered);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "QERD");
  }
}

// A waiter asleep on the wake word when the holder is killed: no release will ever wake it, so its own
// bounded sleep must find the dead owner, take the lock and mend the half-written record.
TEST(RingAcrossProcesses, AWaiterAsleepWhenTheHolderIsKilledTakesTheLock) {
  SharedRing shared(4096);
  Ring ring = shared.ring();
  const u32 stuck_pos = ring.WritePos();
  const pid_t child = ForkStoppedInsideAppend(shared, 8);
  ASSERT_NE(child, 0);

  std::atomic<u32> waiter_tid{0};
  std::atomic<bool> appended{false};
  std::thread waiter([&] {
    waiter_tid.store(plat::CurrentThreadId());
    const std::vector<u8> next = {'Q', 'E', 'R', 'Q', 5};
    appended.store(shared.ring().Append(next.data(), 5, 0, nullptr) == 1);
  });
  plat::test_support::PollUntil([&] { return waiter_tid.load() != 0; }, std::chrono::seconds(30));
  EXPECT_TRUE(plat::test_support::WaitUntilParkedInFutex(getpid(), waiter_tid.load(), &shared.header()->lock_wake,
                                                         30000));
  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child, kBoundMs), -1);
  const auto start = std::chrono::steady_clock::now();
  const bool in_time = plat::test_support::PollUntil([&] { return appended.load(); }, std::chrono::seconds(5));
  EXPECT_TRUE(in_time);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  if (!in_time) {
    // Frees a waiter that would sleep on, so that the test ends.
    shared.header()->lock_word[0] = shared.header()->lock_word[1] = 0;
    __atomic_fetch_add(&shared.header()->lock_wake, 1u, __ATOMIC_SEQ_CST);
    plat::FutexWake(&shared.header()->lock_wake, 1);
  }
  waiter.join();
  EXPECT_EQ(ring.CompletePos(), ring.WritePos());
  std::vector<u8> out;
  u32 cursor = stuck_pos;
  ASSERT_EQ(ring.ReadNext(&cursor, &out, 0), kReadDelivered);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "QERD");
}

// A lock word freed without mending (by a member of an older build, say) leaves a record marked as being
// written behind a free lock: the reader that meets it releases it instead of waiting for ever, while a
// record whose writer still holds the lock is left to it.
TEST(RingAcrossProcesses, AReaderReleasesARecordWhoseWriterIsGone) {
  SharedRing shared(4096);
  Ring ring = shared.ring();
  const u32 stuck_pos = ring.WritePos();
  const pid_t child = ForkStoppedInsideAppend(shared, 8);
  ASSERT_NE(child, 0);
  std::vector<u8> out;
  u32 cursor = stuck_pos;
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0), kReadBeingWritten);
  EXPECT_EQ(ring.ReleaseIfWriterDead(stuck_pos), 0);  // the writer lives and holds the lock
  kill(child, SIGKILL);
  EXPECT_EQ(WaitChild(child, kBoundMs), -1);
  // Freed as an older member would: the word cleared, nothing mended.
  shared.header()->lock_word[0] = shared.header()->lock_word[1] = 0;
  shared.header()->complete_pos = shared.header()->write_pos;
  EXPECT_EQ(ring.ReadNext(&cursor, &out, 0), kReadBeingWritten);
  EXPECT_EQ(ring.ReleaseIfWriterDead(stuck_pos), 1);
  ASSERT_EQ(ring.ReadNext(&cursor, &out, 0), kReadDelivered);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "QERD");
}

}  // namespace
}  // namespace lw::exchange
