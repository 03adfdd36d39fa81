// Fingerprints of captured stacks: the compact and the readable forms over hand-made frames, where they
// end, nameless frames; captures of a context; and equal fingerprints of the same place in two
// processes whose code is loaded at different addresses.
#include "exchange/stack/exception_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/testing/exchange_test_util.h"
#include "platform/testing/helper_process.h"
#include "platform/testing/test_instance.h"

using lw::records::QornLibClient;
namespace ex = lw::exchange;

namespace {
::testing::Environment* const kExceptionCaptureCleanup = ::testing::AddGlobalTestEnvironment(new ex::testing_util::SegmentCleanup({}));
}  // namespace

namespace fingerprint_chain {
std::string g_fingerprint;
__attribute__((noinline)) void Third() {
  ex::ExceptionCapture capture;
  g_fingerprint = capture.StackFingerprint(true);
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void Second() {
  Third();
  asm volatile("" ::: "memory");
}
__attribute__((noinline)) void First() {
  Second();
  asm volatile("" ::: "memory");
}
}  // namespace fingerprint_chain

namespace {

struct FrameSpec {
  const char* name;  // null: no symbol
  i32 offset;
  bool beyond;
};

// The frames as a walk writes them: full name text in 118 whenever there is a name.
void SetFrames(ex::ExceptionCapture* capture, const std::vector<FrameSpec>& frames) {
  capture->stack.Clear();
  capture->stack.StartRecord("ARAY");
  for (const FrameSpec& f : frames) {
    QornLibClient frame;
    frame.StartRecord("STAC");
    frame.AddNamedInt64(110, "PC", 0x1000, 0);
    frame.AddInt64(111, 0x2000, 0);
    if (f.name != nullptr) {
      frame.AddNamedCString(115, "FuncName", f.name);
      frame.AddNamedCString(118, "FuncNameFull", "_Zmangled");
    }
    frame.AddNamedLong(116, "FuncOffset", f.offset);
    if (f.beyond) frame.AddNamedLong(118, "Beyond", 1);
    frame.AddNamedLong(117, "FuncSize", 100);
    capture->stack.EmbedRecord(&frame);
  }
}

// Sums of the four little-endian words of MD5(name), worked out apart from the code under test.
constexpr const char* kAlpha = "41942EE3";     // "alpha"
constexpr const char* kBeta = "A83CA797";      // "beta"
constexpr const char* kWinStart = "0F93FA70";  // "WinStart"
constexpr const char* kMain = "14BFBA22";      // "main"

TEST(StackFingerprintTest, FormsTable) {
  struct Row {
    const char* what;
    std::vector<FrameSpec> frames;
    bool compact;
    std::string expected;
  } rows[] = {
      {"three named, the last WinStart, nothing after it",
       {{"alpha", 0x1f, false}, {"beta", 0, false}, {"WinStart", 0x30, false}, {"after", 1, false}},
       true,
       std::string(kAlpha) + "1f-" + kBeta + "0-" + kWinStart + "30"},
      {"main ends it too",
       {{"alpha", 1, false}, {"main", 2, false}, {"beta", 3, false}},
       true,
       std::string(kAlpha) + "1-" + kMain + "2"},
      {"no dash across a nameless frame",
       {{"alpha", 1, false}, {nullptr, 0, false}, {"beta", 2, false}},
       true,
       std::string(kAlpha) + "1." + kBeta + "2"},
      {"beyond the symbol's end is nameless, though the full name is there",
       {{"alpha", 1, false}, {"beta", 500, true}, {"beta", 2, false}},
       true,
       std::string(kAlpha) + "1." + kBeta + "2"},
      {"?? in a name is nameless",
       {{"??", 1, false}, {"x??y", 1, false}, {"alpha", 1, false}},
       true,
       std::string("..") + kAlpha + "1"},
      {"a nameless frame never ends it",
       {{nullptr, 0, true}, {"alpha", 0x10, false}},
       true,
       std::string(".") + kAlpha + "10"},
      {"readable form",
       {{"alpha", 31, false}, {nullptr, 0, false}, {"beta", 0, false}, {"WinStart", 7, false}, {"after", 1, false}},
       false,
       "alpha+31; .beta+0; WinStart+7; "},
      {"a C++ start function by its bare name",
       {{"alpha", 1, false}, {"lw::launcher::WinStart(int, char**)", 2, false}, {"beta", 3, false}},
       false,
       "alpha+1; lw::launcher::WinStart(int, char**)+2; "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ex::ExceptionCapture capture;
    SetFrames(&capture, r.frames);
    EXPECT_EQ(r.expected, capture.StackFingerprint(r.compact));
  }
}

TEST(StackFingerprintTest, WithoutCaptureTheCallersStackIsTaken) {
  fingerprint_chain::First();
  const std::string& text = fingerprint_chain::g_fingerprint;
  // StackFingerprint, Third, Second, First, ... up to main: entries of 8 hex digits and an offset.
  ASSERT_FALSE(text.empty());
  EXPECT_GE(std::count(text.begin(), text.end(), '-'), 4) << text;
  // The same place gives the same text.
  fingerprint_chain::First();
  EXPECT_EQ(text, fingerprint_chain::g_fingerprint);
}

TEST(StackFingerprintTest, CaptureCopiesAndWalksFromTheExceptionAddress) {
  ex::ThreadContext context;
  ASSERT_TRUE(ex::CaptureThreadContext(&context));
  ASSERT_GE(context.frameCount, 2u);
  ex::ExceptionRecord record;
  record.code = 11;
  record.exceptionAddress = context.frames[1].pc;
  ex::ExceptionPointers pointers{&record, &context};

  ex::ExceptionCapture capture;
  capture.Capture(&pointers, 0);
  EXPECT_EQ(11u, capture.exceptionCode);
  EXPECT_EQ(context.rip, capture.context.rip);
  EXPECT_EQ(0, capture.stack.GetTxLength());  // no walk without flag 0x1

  capture.Capture(&pointers, ex::ExceptionCapture::kWalkStack);
  const auto frames = ex::testing_util::Embedded(capture.stack.GetTxBuffer(), capture.stack.GetTxLength());
  EXPECT_EQ(context.frameCount - 1, frames.size());  // from the exception's frame on

  ex::ExceptionCapture other;
  other.exceptionCode = 5;
  other.Capture(99, &pointers, 0);
  EXPECT_EQ(5u, other.exceptionCode);  // the leading code is not kept

  ex::ExceptionCapture none;
  none.Capture(nullptr, ex::ExceptionCapture::kWalkStack);
  EXPECT_EQ(0u, none.context.rip);
  EXPECT_EQ(0, none.stack.GetTxLength());
}

// Run only as a child of the test below: prints its fingerprint of a fixed place and where its code is.
TEST(StackFingerprintChild, DISABLED_PrintFingerprint) {
  fingerprint_chain::First();
  std::printf("fingerprint=%s\n", fingerprint_chain::g_fingerprint.c_str());
  std::printf("address=%" PRIxPTR "\n", reinterpret_cast<uintptr_t>(&fingerprint_chain::First));
  std::fflush(stdout);
}

struct ChildResult {
  std::string fingerprint;
  std::string address;
};

ChildResult RunChild() {
  ChildResult result;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "readlink";
    return result;
  }
  self[n] = 0;
  plat::test_support::HelperProcess child;
  const auto started = child.Start(self, {"--gtest_filter=StackFingerprintChild.DISABLED_PrintFingerprint",
                                          "--gtest_also_run_disabled_tests"});
  if (!started.ok()) {
    ADD_FAILURE() << "child did not start";
    return result;
  }
  std::string line;
  if (child.ReadLineStartingWith("fingerprint=", &line, 20000)) result.fingerprint = line.substr(12);
  if (child.ReadLineStartingWith("address=", &line, 20000)) result.address = line.substr(8);
  int status = 0;
  EXPECT_TRUE(child.WaitExit(&status, 20000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return result;
}

TEST(StackFingerprintTest, SamePlaceInTwoProcessesGivesTheSameFingerprint) {
  const ChildResult one = RunChild();
  const ChildResult two = RunChild();
  ASSERT_FALSE(one.fingerprint.empty());
  EXPECT_EQ(one.fingerprint, two.fingerprint);
  // It runs from the fingerprint's own frame up to main, where it ends.
  const size_t last = one.fingerprint.rfind('-');
  ASSERT_NE(std::string::npos, last);
  EXPECT_EQ(0u, one.fingerprint.compare(last + 1, 8, kMain)) << one.fingerprint;
  // Load addresses differ between the two runs when the system randomises them (the usual case).
  if (one.address == two.address) {
    std::printf("note: both children were loaded at %s (address randomisation is off)\n", one.address.c_str());
  }
}

}  // namespace
