#include "foundation/values/console_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sleep_hook.h"
#include "foundation/values/value_test_util.h"

using namespace lw::foundation;

namespace {

using valuetest::Str;

int g_sleeps = 0;
u32 g_slept_ms = 0;
void CountSleep(u32 ms) {
  ++g_sleeps;
  g_slept_ms += ms;
}

class ConsoleCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    g_sleeps = 0;
    g_slept_ms = 0;
    previous_ = plat::SetSleepHook(CountSleep);
  }
  void TearDown() override { plat::SetSleepHook(previous_); }
  plat::SleepFn previous_ = nullptr;
};

TEST_F(ConsoleCaptureTest, CapturesBothStreamsOnce) {
  EXPECT_EQ(Str(RunProgramCapture({"/bin/sh", "-c", "printf abc; printf def >&2"})), "abcdef");
  EXPECT_EQ(g_sleeps, 0);
}

TEST_F(ConsoleCaptureTest, SharingViolationIsRetried) {
  // Any case of the message counts; the last answer is returned after the last attempt.
  std::string upper = kSharingViolationMessage;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  RString out = RunProgramCaptureEx({"/bin/printf", "%s", upper.c_str()}, 3);
  EXPECT_EQ(Str(out), upper);
  EXPECT_EQ(g_sleeps, 2);
  EXPECT_EQ(g_slept_ms, 1000u);

  g_sleeps = 0;
  RunProgramCaptureEx({"/bin/printf", "%s", kSharingViolationMessage}, 0);  // at least one attempt
  EXPECT_EQ(g_sleeps, 0);
  // The message with anything more is an ordinary answer.
  EXPECT_EQ(Str(RunProgramCapture({"/bin/printf", "%s\n", kSharingViolationMessage})),
            std::string(kSharingViolationMessage) + "\n");
  EXPECT_EQ(g_sleeps, 0);
}

TEST_F(ConsoleCaptureTest, MissingProgramGivesEmptyText) {
  EXPECT_EQ(RunProgramCapture({"/nonexistent/ipconfig", "/all"}).GetLength(), 0);
  EXPECT_EQ(g_sleeps, 0);
}

}  // namespace
