// The small pieces around the debug service: pending trace fields, the tick stamp, the unsupported
// entry point, and named requests answered by another member process.
#include "exchange/debug/debug_helpers.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "exchange/debug/debug_test_util.h"
#include "exchange/testing/exchange_test_util.h"
#include "exchange/debug/pending_field.h"
#include "exchange/billboard/member_record.h"
#include "platform/clock.h"
#include "platform/testing/poll_until.h"

namespace lw::exchange {
namespace {

using testing::ChildPipes;
using testing::DebugMallTest;

::testing::Environment* const kDebugHelpersCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

TEST(PendingFieldTest, WritesNumbersAndTextsAndNothingElse) {
  const char text[] = "abcdef";
  struct Case {
    PendingField field;
    std::vector<testing_util::FieldRow> rows;
  };
  const Case cases[] = {
      {{5, 'E', 42, nullptr, 0}, {{5, "", "42", 0}}},
      {{6, 's', 0, text, 3}, {{6, "", "abc", 0}}},
      {{6, 's', 0, text, 0}, {{6, "", "", 0}}},
      {{0, 'E', 42, nullptr, 0}, {}},   // no id
      {{-3, 's', 0, text, 3}, {}},
      {{7, 'x', 42, text, 3}, {}},      // another type
      {{8, 's', 0, nullptr, 3}, {}},    // no text
      {{8, 's', 0, text, -1}, {}},      // a negative length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.field.id << " " << c.field.type);
    records::QornLibClient r;
    r.StartRecord("DATS");
    c.field.AddTo(&r);
    EXPECT_EQ(testing_util::Fields(r), c.rows);
  }
}

TEST(DebugHelpersTest, TickStampAndUnsupported) {
  const u32 before = plat::TickCountMs();
  const TickStamp stamp(7, 9);
  EXPECT_EQ(stamp.words[0], 7u);
  EXPECT_EQ(stamp.words[1], 9u);
  EXPECT_LT(stamp.words[2] - before, 60000u);
  EXPECT_EQ(stamp.words[3], 0u);
  EXPECT_EQ(ReportUnsupported(1, 2), 0);
}

// A member that answers named requests: 501 = 77 for the name "alpha", no 501 for others.
int NameAnswerer(const MallOptions& options, const ChildPipes& pipes) {
  pipes.AwaitRelease();
  auto mall = Mall::Open(options);
  if (mall == nullptr) return 10;
  u32 cursor = mall->FixedRing(5).WritePos();
  pipes.SayReady();
  for (u64 deadline = plat::MonotonicNs() + testing::kBoundMs * 1000000ull; plat::MonotonicNs() < deadline;) {
    pollfd released{pipes.release[0], POLLIN, 0};
    if (poll(&released, 1, 0) != 0) break;
    records::QornLibClient call;
    if (mall->ReadFixedRing(5, &cursor, &call) != 1) {
      // Nothing yet: wait for the next record, or for the release.
      plat::test_support::PollUntil(
          [&] {
            pollfd released{pipes.release[0], POLLIN, 0};
            return poll(&released, 1, 0) != 0 || mall->FixedRing(5).WritePos() != cursor;
          },
          std::chrono::milliseconds(testing::kBoundMs));
      continue;
    }
    i32 code = 0;
    call.GetLong(100, &code, 0);
    if (code != 500) continue;
    records::QornLibClient answer;
    answer.StartRecord("ANSW");
    answer.AddCString(101, RecordText(call, 101, 64).c_str());
    if (RecordText(call, 151, 64) == "alpha") answer.AddLong(501, 77);
    mall->PostFixedRing(6, answer);
  }
  mall.reset();
  testing::RemoveOwnSlotTable();
  return 0;
}

class NamedRequestTest : public DebugMallTest {
 protected:
  void BeforePublish() override {
    const MallOptions options = options_;
    child_ = testing::Fork([&] { return NameAnswerer(options, pipes_); });
    close(pipes_.ready[1]);
    pipes_.ready[1] = -1;
  }
  void TearDown() override {
    pipes_.Release();
    EXPECT_EQ(testing::WaitChild(child_, testing::kBoundMs), 0);
    DebugMallTest::TearDown();
  }
  ChildPipes pipes_;
  pid_t child_ = -1;
};

TEST_F(NamedRequestTest, ReturnsField501OfTheAnswerAndCopiesItOut) {
  pipes_.Release();
  ASSERT_EQ(pipes_.AwaitReady(), 'y');
  records::QornLibClient reply;
  EXPECT_EQ(SendNamedRequest(billboard_.get(), "alpha", 20000, 0, &reply), 77);
  // The answer ring keeps bodies only: the answer comes back as a "DATS" record with its fields.
  EXPECT_EQ(testing_util::Tag(reply), "DATS");
  i32 value = 0;
  EXPECT_EQ(reply.GetLong(501, &value, 0), 1);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(SendNamedRequest(billboard_.get(), "beta", 20000, 0, nullptr), 0);
  EXPECT_EQ(SendNamedRequest(nullptr, "alpha", 20000, 0, nullptr), 0);
}

}  // namespace
}  // namespace lw::exchange
