// Stack walks into "STAC" records: names of a known call chain in order, the fields and their order,
// frame limits, frames without a symbol, the context's function name, and the walk lock's crash path.
#include "exchange/stack/stack_walk.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/stack/code_address_name.h"
#include "exchange/stack/stack_walk_lock.h"
#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"
#include "records/client/qorn_lib_client.h"

using lw::exchange::testing_util::Embedded;
using lw::exchange::testing_util::FieldRow;
using lw::exchange::testing_util::Fields;
using lw::records::QornLibClient;
namespace ex = lw::exchange;

namespace {
::testing::Environment* const kCleanup = ::testing::AddGlobalTestEnvironment(new ex::testing_util::SegmentCleanup({}));
}  // namespace

// A known chain of calls; not static and not inlined, so each keeps a frame and a symbol of its own.
namespace stack_chain {
__attribute__((noinline)) int ChainC(ex::ThreadContext* out) {
  const bool ok = ex::CaptureThreadContext(out);
  asm volatile("" ::: "memory");  // the capture is not a tail call
  return ok ? 3 : -1;
}
__attribute__((noinline)) int ChainB(ex::ThreadContext* out) {
  const int r = ChainC(out);
  asm volatile("" ::: "memory");
  return r + 2;
}
__attribute__((noinline)) int ChainA(ex::ThreadContext* out) {
  const int r = ChainB(out);
  asm volatile("" ::: "memory");
  return r + 1;
}
}  // namespace stack_chain

namespace {

// Runs the normal walk and decodes it in two steps: Embedded splits the array record into frames,
// and Fields turns each frame into rows in the order they were written. A pc of 0 starts at the
// first frame.
std::vector<std::vector<FieldRow>> WalkFrames(ex::ThreadContext* context, i32 maxFrames, uintptr_t pc = 0) {
  QornLibClient record;
  ex::StackWalkToRecord(context, &record, pc, maxFrames);
  EXPECT_EQ("ARAY", ex::testing_util::Tag(record));
  std::vector<std::vector<FieldRow>> frames;
  for (const std::vector<u8>& f : Embedded(record.GetTxBuffer(), record.GetTxLength())) {
    EXPECT_EQ(0, std::memcmp(f.data(), "STAC", 4));
    frames.push_back(Fields(f.data(), static_cast<i32>(f.size())));
  }
  return frames;
}

// Searches by name because number 118 is used by two different fields. The result points into rows
// and is valid only as long as they are; null means the field was not written.
const FieldRow* Find(const std::vector<FieldRow>& rows, const std::string& name) {
  for (const FieldRow& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Joins numbers and names into one string, such as "110:PC 111 " for a named field followed by an
// unnamed one, so a single comparison covers presence, naming and order. Each entry ends with a
// space, the last one included.
std::string Layout(const std::vector<FieldRow>& rows) {
  std::string s;
  for (const FieldRow& r : rows) s += std::to_string(r.id) + (r.name.empty() ? "" : ":" + r.name) + " ";
  return s;
}

TEST(StackWalkTest, ChainGivesFramesInCallOrderWithFieldsInOrder) {
  ex::ThreadContext context;
  // Each level adds its own amount to the result: 3 from ChainC, 2 from ChainB and 1 from ChainA.
  // A failed capture starts from -1 and would give 2.
  ASSERT_EQ(6, stack_chain::ChainA(&context));
  const auto frames = WalkFrames(&context, 100);
  // Three frames for the chain and at least one for its caller, which is read as frames[3] at the
  // end.
  ASSERT_GE(frames.size(), 4u);
  const char* expected[] = {"stack_chain::ChainC(lw::exchange::ThreadContext*)",
                            "stack_chain::ChainB(lw::exchange::ThreadContext*)",
                            "stack_chain::ChainA(lw::exchange::ThreadContext*)"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& f = frames[i];
    // Beyond is absent from the expected layout, so the looked-up address must lie inside the
    // symbol in all three frames.
    EXPECT_EQ("110:PC 111 115:FuncName 118:FuncNameFull 116:FuncOffset 117:FuncSize 121:Param1 122:Param2 "
              "123:Param3 124:Param4 ",
              Layout(f));
    ASSERT_NE(nullptr, Find(f, "FuncName"));
    EXPECT_EQ(expected[i], Find(f, "FuncName")->text);
    // With position 0, rfind matches only at the start of the text, which makes this a prefix
    // test. The 11 in the mangled name is the length of stack_chain.
    EXPECT_EQ(0u, Find(f, "FuncNameFull")->text.rfind("_ZN11stack_chain", 0)) << Find(f, "FuncNameFull")->text;
    const i64 offset = std::stoll(Find(f, "FuncOffset")->text);
    const i64 size = std::stoll(Find(f, "FuncSize")->text);
    EXPECT_GT(offset, 0);
    EXPECT_LE(offset, size);  // a return address may sit just past the last call
    // PC is the full 64-bit return address, the frame address the caller's stack pointer.
    EXPECT_EQ(std::to_string(context.frames[i].pc), f[0].text);
    EXPECT_EQ(std::to_string(context.frames[i].cfa), f[1].text);
  }
  // The walk goes on past the chain to the test's callers.
  EXPECT_NE(nullptr, Find(frames[3], "FuncName"));
}

TEST(StackWalkTest, FrameLimitsAndStartPc) {
  ex::ThreadContext context;
  stack_chain::ChainA(&context);
  EXPECT_EQ(1u, WalkFrames(&context, 1).size());
  // Zero and negative limits are both raised to one frame.
  EXPECT_EQ(1u, WalkFrames(&context, 0).size());
  EXPECT_EQ(1u, WalkFrames(&context, -5).size());
  EXPECT_EQ(2u, WalkFrames(&context, 2).size());
  // From ChainB's frame on.
  const auto fromB = WalkFrames(&context, 1, context.frames[1].pc);
  // The limit of 1 shows that counting begins at the matched frame, not at the top of the stack.
  ASSERT_EQ(1u, fromB.size());
  EXPECT_EQ("stack_chain::ChainB(lw::exchange::ThreadContext*)", Find(fromB[0], "FuncName")->text);
}

TEST(StackWalkTest, FrameWithoutSymbolKeepsAddressAndIsBeyond) {
  ex::ThreadContext context;
  // The second value is the frame address. At 0 the stack read is skipped and all four parameters
  // stay zero.
  context.frames[0] = {0x1234, 0};
  context.frameCount = 1;
  const auto frames = WalkFrames(&context, 5);
  ASSERT_EQ(1u, frames.size());
  // FuncName and FuncNameFull are left out when the lookup has no text for them; the 118 that
  // remains is the numeric Beyond.
  EXPECT_EQ("110:PC 111 116:FuncOffset 118:Beyond 117:FuncSize 121:Param1 122:Param2 123:Param3 124:Param4 ",
            Layout(frames[0]));
  EXPECT_EQ("4660", Find(frames[0], "FuncOffset")->text);  // the whole pc: no symbol counts as 0
  EXPECT_EQ("1", Find(frames[0], "Beyond")->text);
  EXPECT_EQ("0", Find(frames[0], "FuncSize")->text);
  EXPECT_EQ("0", Find(frames[0], "Param1")->text);  // no stack to read
}

TEST(StackWalkTest, EmptyContextStillGivesOneFrame) {
  ex::ThreadContext context;
  // With no frames recorded, the walk falls back to rip and treats it as exact. It is not moved
  // back by one for the lookup, so one byte into ChainB is reported as offset 1.
  context.rip = reinterpret_cast<uintptr_t>(&stack_chain::ChainB) + 1;
  const auto frames = WalkFrames(&context, 10);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ("stack_chain::ChainB(lw::exchange::ThreadContext*)", Find(frames[0], "FuncName")->text);
  EXPECT_EQ("1", Find(frames[0], "FuncOffset")->text);
}

TEST(StackWalkTest, ParamsAreTheStackWordsAtTheFrameAddress) {
  // The array stands in for stack memory and holds exactly the four words a frame reads. The first
  // has different halves, which shows that only the low one is kept.
  alignas(8) u64 words[4] = {0x1111111122222222ull, 7, 0xFFFFFFFFull, 9};
  ex::ThreadContext context;
  context.frames[0] = {0x1234, reinterpret_cast<uintptr_t>(words)};
  context.frameCount = 1;
  const auto frames = WalkFrames(&context, 1);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(std::to_string(static_cast<i32>(0x22222222)), Find(frames[0], "Param1")->text);
  EXPECT_EQ("7", Find(frames[0], "Param2")->text);
  // The low half 0xFFFFFFFF is stored as a signed 32-bit number and therefore reads as -1.
  EXPECT_EQ("-1", Find(frames[0], "Param3")->text);
  EXPECT_EQ("9", Find(frames[0], "Param4")->text);
}

TEST(StackWalkTest, ContextFunctionNameTable) {
  ex::ThreadContext context;
  // Offset 0x1a is 26, so the suffix is " +26 (1A)", nine characters long. Name, suffix and NUL
  // together need name.size() + 10 bytes, the limit the rows below probe from both sides.
  context.rip = reinterpret_cast<uintptr_t>(&stack_chain::ChainB) + 0x1a;
  const std::string name = "stack_chain::ChainB(lw::exchange::ThreadContext*)";
  struct Row {
    i32 size;
    i32 result;
    std::string text;
  } rows[] = {
      {200, 1, name + " +26 (1A)"},
      {static_cast<i32>(name.size() + 10), 1, name + " +26 (1A)"},  // exactly room for the NUL
      {static_cast<i32>(name.size() + 9), 1, name},                  // one short: the offset is left out
      {12, 1, name.substr(0, 11)},                                   // the name itself is cut
      {1, 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    // Filled with x so that a terminator that is missing or misplaced shows up in the text
    // comparison.
    std::vector<char> buffer(static_cast<size_t>(r.size), 'x');
    EXPECT_EQ(r.result, ex::GetContextFunctionName(&context, buffer.data(), r.size));
    EXPECT_EQ(r.text, std::string(buffer.data()));
  }
  ex::ThreadContext nowhere;
  nowhere.rip = 0x10;
  char buffer[64] = "old";
  // The old text is cleared before the walk; the result is 0 because the frame record carries no
  // name field.
  EXPECT_EQ(0, ex::GetContextFunctionName(&nowhere, buffer, sizeof buffer));
  // A size of 0 returns before the buffer is touched, even though this context does have a name.
  EXPECT_EQ(0, ex::GetContextFunctionName(&context, buffer, 0));
}

TEST(StackWalkTest, LookupNamesFunctionsOfTheProgramAndOfSharedLibraries) {
  ex::CodeAddressName name;
  const uintptr_t chainA = reinterpret_cast<uintptr_t>(&stack_chain::ChainA);
  // An address inside the function, not its first byte, so the lookup has to search by range and
  // report the start itself.
  ASSERT_TRUE(ex::LookupCodeAddress(chainA + 2, &name));
  EXPECT_TRUE(name.found);
  EXPECT_STREQ("stack_chain::ChainA(lw::exchange::ThreadContext*)", name.name);
  EXPECT_EQ(chainA, name.symbolStart);
  EXPECT_GT(name.symbolSize, 2u);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_NE(nullptr, std::strstr(name.module, self.c_str())) << name.module;

  // A function of the C library (stripped: named from its dynamic table), one no sanitizer replaces.
  ASSERT_TRUE(ex::LookupCodeAddress(reinterpret_cast<uintptr_t>(&gnu_get_libc_version) + 1, &name));
  EXPECT_TRUE(name.found);
  EXPECT_STREQ("gnu_get_libc_version", name.name);
  EXPECT_NE(nullptr, std::strstr(name.module, "libc")) << name.module;

  // The same object still holds the previous hit, so this also checks that a failed lookup resets
  // found.
  EXPECT_FALSE(ex::LookupCodeAddress(0x10, &name));
  EXPECT_FALSE(name.found);
}

TEST(StackWalkTest, CrashPathWalksAnywayWhenAnotherThreadHoldsTheLock) {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    // Taken before held is set, so once the main thread sees held the walk lock is already owned.
    // Waiting on cv gives up only the mutex m; the walk lock stays taken until the lambda returns.
    ex::StackWalkLock lock;
    std::unique_lock<std::mutex> hold(m);
    held = true;
    cv.notify_all();
    cv.wait(hold, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> hold(m);
    // The predicate covers the case where the holder has notified before this wait begins.
    cv.wait(hold, [&] { return held; });
  }
  EXPECT_NE(0u, lw::exchange::testing::StackWalkLockHolder());
  ex::ThreadContext context;
  stack_chain::ChainA(&context);
  QornLibClient record;
  // The holder lets go only after this call, so an ordinary walk would block here for good. The
  // crash path gives up after its bounded wait and still writes the three frames asked for.
  ex::StackWalkToRecordInCrash(&context, &record, 0, 3);
  EXPECT_EQ(3u, Embedded(record.GetTxBuffer(), record.GetTxLength()).size());
  {
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  // The holder's lock object is destroyed before its thread ends, so after the join the word must
  // read 0.
  holder.join();
  EXPECT_EQ(0u, lw::exchange::testing::StackWalkLockHolder());
}

TEST(StackWalkTest, CrashPathDoesNotWaitForItsOwnThread) {
  ex::StackWalkLock outer;
  ASSERT_TRUE(outer.held());
  {
    ex::StackWalkLock inner{ex::StackWalkLock::CrashPath{}};
    // Neither inner object took the lock, so their destructors leave the word alone. Were one of
    // them to clear it, the outer walk would lose its protection halfway, which the last check
    // would reveal.
    EXPECT_FALSE(inner.held());
    ex::StackWalkLock nested;  // nor does a walk nested in a walk of the same thread
    EXPECT_FALSE(nested.held());
  }
  EXPECT_NE(0u, lw::exchange::testing::StackWalkLockHolder());  // the outer holder still has it
}

}  // namespace
