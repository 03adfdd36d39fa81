// The cross-process lock words between real processes (helpers from tools/proc_fixture, started with
// posix_spawn): two processes hammer one word and no update is lost, for the 8-aligned word
// (CompareExchange64, RSLockSystem2) and for owner words at 4 mod 8 as the mall's fixed rings place them,
// the one that straddles a cache line included. The counter under the locks is updated with plain loads
// and stores, so only the lock keeps increments from being lost.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/system/rslock_system2.h"
#include "foundation/system/rslock_tid.h"
#include "foundation/system/rsplatform.h"
#include "platform/named_event.h"
#include "platform/process_alive.h"
#include "platform/shared_memory.h"
#include "platform/testing/helper_process.h"
#include "platform/thread_id.h"

namespace lw::foundation {
namespace {

using plat::test_support::HelperProcess;
using plat::test_support::ProcFixturePath;

constexpr u32 kBoundMs = 60000;
constexpr size_t kSegmentBytes = 8192;  // as the fixture maps it
constexpr u64 kUpdates = 1000000;  // per process

// Offsets of the fixed rings' headers 1 to 7 in the mall; the owner word is 8 bytes into each header.
// Only the offset modulo 4096 matters for alignment and cache lines, so a page-aligned segment of two
// pages stands in for the mall.
constexpr u32 kFixedRingHeaders[] = {54098876, 54361108, 54623340, 54885572, 55934236, 56196468, 58293708};
constexpr u32 kOwnerWordInHeader = 8;
constexpr size_t kCounterOffset = 4096 + 64;

size_t OwnerWordOffset(u32 header) { return (header + kOwnerWordInHeader) % 4096; }

struct Arena {
  std::string name;
  std::string go_name;
  plat::SharedMemory segment;
  plat::NamedEvent go;
  explicit Arena(const std::string& n) : name(n), go_name(n + "go") {
    EXPECT_TRUE(plat::SharedMemory::Open(name, kSegmentBytes, plat::ShmMode::kOpenOrCreate, &segment).ok());
    EXPECT_TRUE(plat::NamedEvent::Create(go_name, true, false, &go).ok());
  }
  ~Arena() {
    segment.Close();
    (void)plat::SharedMemory::Unlink(name);
    (void)plat::NamedEvent::Unlink(go_name);
  }
  u8* at(size_t off) { return segment.data() + off; }
};

// Starts two helpers with `args`, lets them run at once and waits until both are done.
void RunTwo(Arena* arena, const std::vector<std::string>& args) {
  HelperProcess helpers[2];
  std::string line;
  for (HelperProcess& h : helpers) {
    ASSERT_TRUE(h.Start(ProcFixturePath(), args).ok());
    ASSERT_TRUE(h.ReadLineStartingWith("ready", &line, kBoundMs)) << line;
  }
  arena->go.Set();
  for (HelperProcess& h : helpers) {
    ASSERT_TRUE(h.ReadLine(&line, kBoundMs));
    EXPECT_EQ("done", line);
  }
  arena->go.Reset();
}

TEST(SharedLockXprocTest, CompareExchange64OnAnAlignedWordLosesNoUpdate) {
  Arena arena("lkcas");
  RunTwo(&arena, {"hammer-cas64", arena.name, arena.go_name, std::to_string(kUpdates)});
  EXPECT_EQ(2 * kUpdates, std::atomic_ref<u64>(*reinterpret_cast<u64*>(arena.at(0))).load());
}

TEST(SharedLockXprocTest, RSLockSystem2KeepsEveryIncrement) {
  Arena arena("lk2");
  RunTwo(&arena, {"hammer-lock2", arena.name, arena.go_name, std::to_string(kUpdates)});
  EXPECT_EQ(2 * kUpdates, *reinterpret_cast<volatile u64*>(arena.at(64)));
  EXPECT_EQ(0u, *reinterpret_cast<volatile u64*>(arena.at(8)));  // free again
}

TEST(SharedLockXprocTest, OwnerWordsOfTheFixedRingsKeepEveryIncrement) {
  // Ring 6's word straddles a cache line.
  for (u32 header : kFixedRingHeaders) {
    const size_t off = OwnerWordOffset(header);
    SCOPED_TRACE(off);
    const u64 n = kUpdates;
    Arena arena("lkt" + std::to_string(off));
    RunTwo(&arena, {"hammer-lock-tid", arena.name, arena.go_name, std::to_string(off), std::to_string(kCounterOffset),
                    std::to_string(n)});
    EXPECT_EQ(2 * n, *reinterpret_cast<volatile u64*>(arena.at(kCounterOffset)));
    EXPECT_EQ(0u, RSLockTidWord::OwnerThread(arena.at(off)));
  }
}

// No access of the lock paths crosses a cache line: the owner words of the rings are taken as two
// 4-aligned halves; the 64-bit operations refuse them.
TEST(SharedLockXprocTest, NoLockAccessOnTheRingsIsASplitLock) {
  bool one_straddles = false;
  for (u32 header : kFixedRingHeaders) {
    const u32 word = header + kOwnerWordInHeader;
    SCOPED_TRACE(word);
    EXPECT_EQ(4u, word % 8);
    EXPECT_LE(word % 64 + 4, 64u);        // first half (thread id)
    EXPECT_LE((word + 4) % 64 + 4, 64u);  // second half (process id)
    one_straddles |= word % 64 + 8 > 64;
  }
  EXPECT_TRUE(one_straddles);  // ring 6: a 64-bit operation there would be a split lock
  alignas(64) u8 line[128] = {};
  EXPECT_TRUE(CrossesCacheLine(line + 60, 8));
  EXPECT_FALSE(CrossesCacheLine(line + 60, 4));
  EXPECT_FALSE(CrossesCacheLine(line + 56, 8));
}

TEST(RSLockTidWordTest, SameThreadPassesAtOnceAnotherThreadWaits) {
  alignas(8) u8 words[16] = {};
  u8* word = words + 4;
  {
    RSLockTidWord outer(word, 1);
    ASSERT_EQ(1, outer.IsHeld());
    EXPECT_EQ(plat::CurrentThreadId(), RSLockTidWord::OwnerThread(word));
    EXPECT_EQ(plat::CurrentProcessId(), RSLockTidWord::OwnerProcess(word));
    {
      RSLockTidWord inner(word, 1);  // already ours
      EXPECT_EQ(1, inner.IsHeld());
    }
    EXPECT_EQ(plat::CurrentThreadId(), RSLockTidWord::OwnerThread(word));  // the inner one let nothing go
    i32 other = -1;
    std::thread([&] {
      RSLockTidWord lock(word, 0);
      other = lock.TryLock(100);
    }).join();
    EXPECT_EQ(0, other);
  }
  EXPECT_EQ(0u, RSLockTidWord::OwnerThread(word));
  i32 after = -1;
  std::thread([&] {
    RSLockTidWord lock(word, 0);
    after = lock.TryLock(1);
  }).join();
  EXPECT_EQ(1, after);
}

TEST(RSLockTidWordTest, DeadOwnerIsClearedLiveOwnerIsNot) {
  Arena arena("lkdead");
  const size_t off = OwnerWordOffset(56196468);
  HelperProcess holder;
  ASSERT_TRUE(holder.Start(ProcFixturePath(), {"lock-tid-hold", arena.name, std::to_string(off)}).ok());
  std::string line;
  ASSERT_TRUE(holder.ReadLineStartingWith("held ", &line, kBoundMs)) << line;
  EXPECT_EQ(static_cast<u32>(std::stoul(line.substr(5))), RSLockTidWord::OwnerThread(arena.at(off)));
  EXPECT_EQ(static_cast<u32>(holder.pid()), RSLockTidWord::OwnerProcess(arena.at(off)));
  RSLockTidWord mine(arena.at(off), 0);
  EXPECT_EQ(0, mine.TryLock(10));
  EXPECT_EQ(1, mine.ReleaseIfOwnerDead());  // alive
  holder.Kill();
  EXPECT_EQ(2, mine.ReleaseIfOwnerDead());
  EXPECT_EQ(1, mine.TryLock(1));
}

TEST(RSLockTidWordDeathTest, MisalignedWordsAreRefused) {
  alignas(8) u8 words[16] = {};
#ifdef NDEBUG
  RSLockTidWord odd(words + 2, 1);
  EXPECT_EQ(0, odd.IsHeld());
  EXPECT_EQ(0, odd.TryLock(1));
  RSLockSystem2 half(reinterpret_cast<u64*>(words + 4), 1);
  EXPECT_EQ(0, half.IsHeld());
  EXPECT_EQ(0, half.TryLock(1));
  EXPECT_EQ(0, RSPlatform::CompareExchange64(reinterpret_cast<u64*>(words + 4), 1, 0, 0, 0));
  for (u8 b : words) EXPECT_EQ(0, b);
#else
  EXPECT_DEATH(RSLockTidWord(words + 2, 0), "4-aligned");
  EXPECT_DEATH(RSLockSystem2(reinterpret_cast<u64*>(words + 4), 0), "8-aligned");
  EXPECT_DEATH(RSPlatform::CompareExchange64(reinterpret_cast<u64*>(words + 4), 1, 0, 0, 0), "8-aligned");
#endif
}

}  // namespace
}  // namespace lw::foundation
