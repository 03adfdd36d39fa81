// Debug requests served in this process: the reply post (key, ring 4, a reader in another process), the
// built-in codes, and what an owner's overrides change.
#include <gtest/gtest.h>

#include "exchange/debug/debug_test_util.h"
#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"
#include "exchange/describe/process_description.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using testing::DebugMallTest;
using testing::DebugRequest;
using testing::FieldName;
using testing::FieldText;
using testing::NoControlFile;
using testing::ReadReplies;

::testing::Environment* const kDebugRequestsCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

std::string Pid() { return std::to_string(plat::CurrentProcessId()); }

TEST(DebugReplyTest, PostReplyGivesTheKeyOnceAndKeepsAnExistingField102) {
  struct Case {
    const char* request_key;  // null: none
    const char* reply_102;    // null: none
    std::string expected;     // the reply's 102 afterwards, "-" for none
    const char* name;
  };
  // 300 characters do not fit PostReply's key buffer of kDebugKeyMax + 1 bytes, so the last row
  // expects the key cut to 187 characters, not dropped.
  const std::string long_key(300, 'k');
  // The name "RequestKey" shows that PostReply added the field itself; "mine" has no name because
  // the test adds it with AddCString. A null and an empty request key give the same result, since
  // PostReply adds nothing when the key's first character is 0.
  const Case cases[] = {
      {"k1", nullptr, "k1", "RequestKey"},
      {"k1", "mine", "mine", ""},
      {nullptr, nullptr, "-", "-"},
      {"", nullptr, "-", "-"},
      {long_key.c_str(), nullptr, std::string(187, 'k'), "RequestKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 20));
    QueryExchangeDebug debug(nullptr, NoControlFile());
    records::QornLibClient request;
    DebugRequest(&request, 300, c.request_key);
    records::QornLibClient reply;
    reply.StartRecord("DATS");
    if (c.reply_102 != nullptr) reply.AddCString(102, c.reply_102);
    debug.PostReply(request, reply);  // without a billboard: only the key
    const std::vector<u8> bytes(reply.GetTxBuffer(), reply.GetTxBuffer() + reply.GetTxLength());
    EXPECT_EQ(FieldText(bytes, 102), c.expected);
    EXPECT_EQ(FieldName(bytes, 102), c.name);
    // The text alone would not show a second field 102 added beside the first, so the fields are
    // counted.
    int count = 0;
    for (const auto& row : testing::Fields(bytes)) count += row.id == 102;
    EXPECT_EQ(count, c.expected == "-" ? 0 : 1);
  }
}

using DebugRequestsTest = DebugMallTest;

TEST_F(DebugRequestsTest, APostedReplyIsReadFromRing4ByAnotherProcess) {
  QueryExchangeDebug debug(billboard_.get(), NoControlFile());
  // Taken before the post, so that the reader starts exactly at this reply. The child gets the
  // value with the memory it inherits from the fork.
  const u32 cursor = ReplyCursor();
  records::QornLibClient request;
  DebugRequest(&request, 300, "outside");
  records::QornLibClient reply;
  reply.StartRecord("DATS");
  reply.AddLong(100, 300);
  debug.PostReply(request, reply);

  // The reader opens the mall on its own and reads with its own cursor.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const MallOptions options = options_;
  const pid_t child = testing::Fork([&] {
    close(out[0]);
    auto mall = Mall::Open(options);
    // The exit codes tell the failing step apart: 10 for no mall, 11 for anything but one reply,
    // 12 for a short write.
    if (mall == nullptr) return 10;
    u32 c = cursor;
    const auto replies = ReadReplies(mall.get(), &c);
    if (replies.size() != 1) return 11;
    const std::string key = FieldText(replies[0], 102) + "|" + FieldName(replies[0], 102);
    mall.reset();
    testing::RemoveOwnSlotTable();
    return write(out[1], key.data(), key.size()) == static_cast<ssize_t>(key.size()) ? 0 : 12;
  });
  // With the parent's copy of the write end closed, the read below returns 0 if the child ends
  // without writing; left open, it would block forever.
  close(out[1]);
  char buffer[64] = {};
  const ssize_t n = read(out[0], buffer, sizeof buffer - 1);
  close(out[0]);
  EXPECT_EQ(testing::WaitChild(child, testing::kBoundMs), 0);
  // A failed read gives -1, which as a string length would become a huge count, so it is turned
  // into an empty text.
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "outside|RequestKey");
}

TEST_F(DebugRequestsTest, BuiltInsAnswerTheirCodesAndNothingElse) {
  QueryExchangeDebug debug(billboard_.get(), NoControlFile());
  debug.SetNamePrefix("svc");
  const std::string other = std::to_string(plat::CurrentProcessId() + 1);
  struct Case {
    i32 code;
    i32 function;
    u32 target;
    bool answered;
  };
  // Target 0 addresses every process; DispatchRequest drops any other target that is not this
  // process id before it asks AcceptRequest. Function 1 passes that check and ends at the start of
  // HandleBuiltIn. 12345 gets as far as DescribeProcess, which returns 0, so nothing is posted.
  const Case cases[] = {
      {300, 0, 0, true},
      {300, 0, plat::CurrentProcessId(), true},
      {300, 0, plat::CurrentProcessId() + 1, false},  // another process's request
      {300, 1, 0, false},                              // not a built-in function
      {kDescribeFlowHistory, 0, 0, true},
      {kDescribeFlowHistory, 1, 0, false},  // descriptions are function 0 only
      {kDescribeWorkingSet, 0, 0, true},
      {70000, 0, 0, false},  // empty ignore list: no reply
      {12345, 0, 0, false},
      {82010, 0, 0, false},  // refused, and never answered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " f" << c.function << " t" << c.target);
    // A new cursor for each case keeps the replies of earlier cases out of the count.
    u32 cursor = ReplyCursor();
    records::QornLibClient request;
    DebugRequest(&request, c.code, "key", c.function, c.target);
    // The return value and the ring are checked separately because a handler can return 1 without
    // posting, as an accepted crash point request does.
    EXPECT_EQ(debug.DispatchRequest(request), c.answered ? 1 : 0);
    const auto replies = ReadReplies(mall(), &cursor);
    ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;
    const auto& r = replies[0];
    EXPECT_EQ(FieldText(r, 100), std::to_string(c.code));
    EXPECT_EQ(FieldText(r, 110), Pid());
    EXPECT_EQ(FieldText(r, 111), "svc");
    // No service is started here: DispatchRequest runs on the calling thread, so the reply carries
    // the test's own thread id.
    EXPECT_EQ(FieldText(r, 112), std::to_string(plat::CurrentThreadId()));
    EXPECT_EQ(FieldText(r, 102), "key");
    EXPECT_EQ(FieldName(r, 102), "RequestKey");
  }
}

TEST_F(DebugRequestsTest, TraceRingRequestGivesTheRingOnceStarted) {
  QueryExchangeDebug debug(billboard_.get(), NoControlFile());
  records::QornLibClient request;
  DebugRequest(&request, 300, nullptr);
  u32 cursor = ReplyCursor();
  debug.DispatchRequest(request);
  auto replies = ReadReplies(mall(), &cursor);
  ASSERT_EQ(replies.size(), 1u);
  // A ring size of 0 is how the reply says that no trace ring is started; the descriptor field is
  // then left out.
  EXPECT_EQ(FieldText(replies[0], 120), "0");
  EXPECT_EQ(FieldText(replies[0], 510), "-");
  EXPECT_EQ(FieldText(replies[0], 102), "-");  // no key asked, none given

  ASSERT_EQ(debug.StartTrace(nullptr, 1u << 16), 1);
  debug.DispatchRequest(request);
  // The cursor was moved on by the first read, so only the second reply is seen here.
  replies = ReadReplies(mall(), &cursor);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(FieldText(replies[0], 510), std::to_string(debug.trace_ring().fd()));
  EXPECT_EQ(FieldText(replies[0], 120), "65536");
  // The mapping is 4096 bytes longer than the ring, 69632 in all; a reader finds the ring header
  // right behind the ring's 65536 bytes.
  EXPECT_EQ(FieldText(replies[0], 121), std::to_string(65536 + 4096));
}

// The trace ring is kept like the mall's rings: once this process has written every page, an append
// pays no page's first write again.
TEST_F(DebugRequestsTest, TraceRingPaysEachPageFirstWriteOnce) {
  constexpr u32 kSize = 1u << 20;
  QueryExchangeDebug debug(billboard_.get(), NoControlFile());
  ASSERT_EQ(debug.StartTrace(nullptr, kSize), 1);
  records::QornLibClient record;
  record.StartRecord("DATS");
  record.AddCString(kDebugKeyField, std::string(30000, 'k').c_str());
  auto paid_over_lap = [&] {
    const u64 before = testing::RingFirstWritesPaid();
    // 35 appends make a lap: 35 * 30000 = 1050000 bytes of key text, just over the ring's 1048576.
    // EXPECT_EQ is used because ASSERT_EQ cannot stand in a lambda that returns a value.
    for (u32 written = 0; written < kSize; written += 30000) EXPECT_EQ(debug.trace_ring().Append(record), 1);
    return testing::RingFirstWritesPaid() - before;
  };
  EXPECT_GT(paid_over_lap(), 0u);
  // This lap's count is not checked. Only the third has to be free of first writes, after more
  // than 2000000 bytes have gone through the ring.
  paid_over_lap();
  EXPECT_EQ(paid_over_lap(), 0u);
}

TEST_F(DebugRequestsTest, IgnoreListIsListedOneRecordAnEntry) {
  QueryExchangeDebug debug(billboard_.get(), NoControlFile());
  IgnoreEntry e;
  // Gives -1 to 6, so that both the sign and the order of the numbers show in field 110.
  for (int i = 0; i < 8; ++i) e.numbers[i] = i - 1;
  e.bytes[0] = 'W';
  e.bytes[1] = 'X';
  e.bytes[2] = 'Y';
  e.bytes[3] = 'Z';
  e.text = "noisy";
  debug.ignore_list().Add(e);
  debug.ignore_list().Add(IgnoreEntry{});
  // The 5 accepted here comes back as field 112 of the first listed entry; the refused call below
  // must not change it.
  ASSERT_TRUE(debug.ignore_list().Count(0, 1, 5));
  EXPECT_FALSE(debug.ignore_list().Count(2, 0, 1));
  u32 cursor = ReplyCursor();
  records::QornLibClient request;
  DebugRequest(&request, 70000, "ig");
  EXPECT_EQ(debug.DispatchRequest(request), 1);
  const auto replies = ReadReplies(mall(), &cursor);
  ASSERT_EQ(replies.size(), 1u);
  const auto igno = testing_util::Embedded(replies[0].data(), static_cast<i32>(replies[0].size()));
  ASSERT_EQ(igno.size(), 2u);
  EXPECT_EQ(FieldText(igno[0], 110), "-1|0|1|2|3|4|5|6");
  EXPECT_EQ(FieldText(igno[0], 111), "0");
  EXPECT_EQ(FieldText(igno[0], 112), "5");
  EXPECT_EQ(FieldText(igno[0], 114), "noisy");
  // An entry left at its defaults is still listed, after the one added before it.
  EXPECT_EQ(FieldText(igno[1], 110), "0|0|0|0|0|0|0|0");
}

// An owner that answers code 4242 itself and turns code 300 away.
class OwnDebug : public QueryExchangeDebug {
 public:
  using QueryExchangeDebug::QueryExchangeDebug;
  // The service thread calls the overrides below through DispatchRequest, so it must end while the
  // OwnDebug part still exists; by the time the base destructor runs, they are gone. Without a
  // started service this returns at once.
  ~OwnDebug() override { StopService(); }
  // Returning 0 ends the dispatch before HandleRequest and the built-ins are tried.
  i32 AcceptRequest(i32, i32 code) override { return code == 300 ? 0 : 1; }
  i32 HandleRequest(i32, i32 code, records::QornLibClient& request) override {
    // 0 hands the request on to HandleBuiltIn. After a posted reply the result must be above 0, or
    // the built-ins would be tried for the same request too.
    if (code != 4242) return 0;
    records::QornLibClient reply;
    StartReply(code, &reply);
    reply.AddCString(200, "own answer");
    PostReply(request, reply);
    return 1;
  }
};

TEST_F(DebugRequestsTest, AnOwnerTakesRequestsOverBeforeTheBuiltIns) {
  OwnDebug debug(billboard_.get(), NoControlFile());
  u32 cursor = ReplyCursor();
  records::QornLibClient request;
  DebugRequest(&request, 300, "k");
  EXPECT_EQ(debug.DispatchRequest(request), 0);
  DebugRequest(&request, 4242, "k");
  EXPECT_EQ(debug.DispatchRequest(request), 1);
  const auto replies = ReadReplies(mall(), &cursor);
  // One cursor spans both requests, so a single reply also proves that the refused code 300 posted
  // nothing.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(FieldText(replies[0], 200), "own answer");
}

TEST_F(DebugRequestsTest, DamagedRequestsAreDropped) {
  QueryExchangeDebug debug(billboard_.get(), NoControlFile());
  records::QornLibClient request;
  DebugRequest(&request, 300, "k");
  // A length word that runs past the bytes: nothing is read from it.
  std::vector<u8> bytes(request.GetTxBuffer(), request.GetTxBuffer() + request.GetTxLength());
  bytes[4] = 0xFF;
  records::QornLibClient damaged;
  damaged.AttachTxBuffer(bytes.data(), static_cast<i32>(bytes.size()), 1);
  u32 cursor = ReplyCursor();
  // DispatchRequest checks the whole record before it reads the target, function or code, so a
  // damaged request reaches neither the owner's handlers nor the built-ins.
  EXPECT_EQ(debug.DispatchRequest(damaged), 0);
  records::QornLibClient empty;
  EXPECT_EQ(debug.DispatchRequest(empty), 0);
  EXPECT_TRUE(ReadReplies(mall(), &cursor).empty());
}

}  // namespace
}  // namespace lw::exchange
