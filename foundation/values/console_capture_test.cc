#include "foundation/values/console_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/fake_clock.h"
#include "foundation/values/value_test_util.h"

using namespace lw::foundation;

namespace {

using valuetest::Str;

class ConsoleCaptureTest : public testing::Test {
 protected:
  size_t Sleeps() const { return clock_.SleepCount(); }
  plat::test_support::FakeClock clock_;
};

TEST_F(ConsoleCaptureTest, CapturesBothStreamsOnce) {
  EXPECT_EQ(Str(RunProgramCapture({"/bin/sh", "-c", "printf abc; printf def >&2"})), "abcdef");
  EXPECT_EQ(Sleeps(), 0u);
}

TEST_F(ConsoleCaptureTest, SharingViolationIsRetried) {
  // Any case of the message counts; the last answer is returned after the last attempt.
  std::string upper = kSharingViolationMessage;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  RString out = RunProgramCaptureEx({"/bin/printf", "%s", upper.c_str()}, 3);
  EXPECT_EQ(Str(out), upper);
  EXPECT_EQ(Sleeps(), 2u);
  EXPECT_EQ(clock_.SleptMs(), 1000u);

  clock_.ClearSleeps();
  RunProgramCaptureEx({"/bin/printf", "%s", kSharingViolationMessage}, 0);  // at least one attempt
  EXPECT_EQ(Sleeps(), 0u);
  // The message with anything more is an ordinary answer.
  EXPECT_EQ(Str(RunProgramCapture({"/bin/printf", "%s\n", kSharingViolationMessage})),
            std::string(kSharingViolationMessage) + "\n");
  EXPECT_EQ(Sleeps(), 0u);
}

TEST_F(ConsoleCaptureTest, MissingProgramGivesEmptyText) {
  EXPECT_EQ(RunProgramCapture({"/nonexistent/ipconfig", "/all"}).GetLength(), 0);
  EXPECT_EQ(Sleeps(), 0u);
}

}  // namespace
