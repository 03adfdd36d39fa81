/*
 * Exercises Thread and its table with real threads. Bodies look themselves up with
 * FindStartedThread while they run and leave the results in captured locals, which the tests read
 * only after join, when the thread's writes are visible. Failed starts and adopting a thread that
 * already has an entry are covered too.
 */
#include "platform/thread_start.h"

#include <signal.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(ThreadStart, ThreadKnowsItsStartStackAndAlternateStack) {
  StartedThreadInfo seen;
  bool found = false;
  stack_t alt{};
  uintptr_t local = 0;
  ThreadId tid = 0;
  Thread t(
      [&] {
        tid = CurrentThreadId();
        found = FindStartedThread(tid, &seen);
        sigaltstack(nullptr, &alt);
        int onStack = 0;
        local = reinterpret_cast<uintptr_t>(&onStack);
      },
      ThreadOptions{256 * 1024});
  t.join();
  EXPECT_FALSE(t.joinable());
  ASSERT_TRUE(found);
  EXPECT_EQ(seen.tid, tid);
  EXPECT_NE(seen.startAddress, 0u);
  EXPECT_GE(local, seen.stackLow);
  EXPECT_LT(local, seen.stackHigh);
  // Staying below 512 KiB shows that the requested 256 KiB was used and not a larger default.
  EXPECT_GE(seen.stackHigh - seen.stackLow, 256u * 1024);
  EXPECT_LT(seen.stackHigh - seen.stackLow, 512u * 1024);
  EXPECT_EQ(alt.ss_flags & SS_DISABLE, 0);
  EXPECT_EQ(alt.ss_size, kAltStackSize);
  // Gone with the thread.
  StartedThreadInfo after;
  // Trampoline sets the slot's tid back to 0 before the thread ends, so the entry is gone once
  // join returns.
  EXPECT_FALSE(FindStartedThread(tid, &after));
}

TEST(ThreadStart, EachBodyTypeHasItsOwnStartRoutineAndThreadsMove) {
  std::atomic<uintptr_t> first{0}, second{0};
  Thread a([&] {
    StartedThreadInfo i;
    if (FindStartedThread(CurrentThreadId(), &i)) first = i.startAddress;
  });
  Thread b([&] {
    StartedThreadInfo i;
    if (FindStartedThread(CurrentThreadId(), &i)) second = i.startAddress;
  });
  // The move sets the handle of a to 0; otherwise its destructor would end the process.
  Thread moved = std::move(a);
  EXPECT_FALSE(a.joinable());
  moved.join();
  b.join();
  EXPECT_NE(first.load(), 0u);
  EXPECT_NE(second.load(), 0u);
  // Each lambda has its own closure type even when the code is alike, so Run is instantiated twice
  // and the recorded addresses differ.
  EXPECT_NE(first.load(), second.load());
}

// A thread that cannot start is an error the caller sees; the process goes on and the body is freed.
TEST(ThreadStart, AThreadThatCannotStartIsAResultNotAnExit) {
  auto body = std::make_shared<int>(0);
  const ThreadOptions noRoom{size_t{1} << 50};  // more stack than any address space holds
  Thread t;
  const Status status = t.Start([body] { ++*body; }, noRoom);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(t.joinable());
  EXPECT_FALSE(Thread::StartDetached([body] { ++*body; }, noRoom).ok());
  Thread constructed([body] { ++*body; }, noRoom);
  EXPECT_FALSE(constructed.joinable());
  constructed.detach();  // nothing to detach: no exit either
  // Each failed start destroys its heap copy of the body, so only the test's own reference is
  // left.
  EXPECT_EQ(body.use_count(), 1);
  EXPECT_EQ(*body, 0);
  // The same object starts a thread once room allows it.
  ASSERT_TRUE(t.Start([body] { ++*body; }).ok());
  t.join();
  EXPECT_EQ(*body, 1);
}

TEST(ThreadStart, AdoptingAThreadOfOursChangesNothing) {
  std::atomic<bool> kept{false};
  Thread t([&] {
    StartedThreadInfo before, after;
    if (!FindStartedThread(CurrentThreadId(), &before)) return;
    stack_t altBefore{}, altAfter{};
    sigaltstack(nullptr, &altBefore);
    // The existing entry is found first, so this returns Ok without installing a new stack, and
    // 0x1234 must not replace the recorded start address.
    if (!AdoptCurrentThread(0x1234).ok()) return;
    sigaltstack(nullptr, &altAfter);
    kept = FindStartedThread(CurrentThreadId(), &after) && after.startAddress == before.startAddress &&
           altAfter.ss_sp == altBefore.ss_sp;
  });
  t.join();
  EXPECT_TRUE(kept.load());
}

}  // namespace
}  // namespace plat
