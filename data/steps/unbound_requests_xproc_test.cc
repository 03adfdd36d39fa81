// Requests bound to no host (fragments "QFRG", definitions by name "DMET") on the real query exchange:
// this process publishes its billboard and mall, and a serving process of its own takes each request off
// the request ring, answers it with the data-server fixture's dispatcher (SQLite behind it) and posts
// the reply on the reply ring, as an exchange server does.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "data/definitions/table_def.h"
#include "data/steps/fragment_cache.h"
#include "data/steps/query_step.h"
#include "data/testing/data_test_access.h"
#include "data/testing/data_test_wiring.h"
#include "exchange/billboard/billboard_test_util.h"
#include "exchange/request/request_test_util.h"
#include "exchange/testing/exchange_test_util.h"
#include "tools/data_server/dispatch/sqlite_dispatcher.h"
#include "transport/exchange_road.h"

namespace lw::data {
namespace {

// Runs real requests through the shared-memory exchange to a forked server process and counts what
// reached it. The seed below fills the server's database; the fixture publishes the billboard,
// forks the server and waits until it is ready. Each answered request leaves its tag on a pipe,
// which lets a test tell a cached answer from one that was sent. The cache is process-wide, so it
// is emptied around each test.
constexpr const char* kUnboundRequestsXprocSeed =
    "CREATE TABLE items(code TEXT, qty INTEGER, price REAL);"
    "CREATE TABLE zn_meta(tbl, col, min, max, key, domain);"
    "INSERT INTO zn_meta VALUES('items', 'qty', 1, 100, 1, 4);"
    "CREATE TABLE zn_fragment(w0, w1, w2, w3, w4, w5, w6, w7, op, left_text);"
    "INSERT INTO zn_fragment VALUES(0, 0, 9, 0, 0, 0, 0, 0, 0, 'ABC');";

::testing::Environment* const kUnboundRequestsXprocCleanup =
    ::testing::AddGlobalTestEnvironment(new exchange::testing_util::SegmentCleanup({}));

// Owns the billboard, the server process and the read end of its pipe for one test.
class UnboundRequests : public exchange::testing::BillboardTest {
 protected:
  // The order matters: the server opens the mall that the published billboard holds, and
  // StartServer reads that mall's write position.
  void SetUp() override {
    BillboardTest::SetUp();
    testing::ClearFragmentCache();
    ASSERT_EQ(transport::SetExchangeRoad(nullptr), nullptr) << "the exchange's own road, no stand-in";
    billboard_ = Published();
    ASSERT_NE(billboard_->mall(), nullptr) << log_;
    StartServer();
  }
  // The server is stopped before the billboard goes away, since it still works on the mall's ring.
  void TearDown() override {
    StopServer();
    billboard_.reset();
    testing::ClearFragmentCache();
    exchange::testing_util::SegmentCleanup({}).TearDown();
    BillboardTest::TearDown();
  }

  // The serving process: one line per request it answered (its tag) on the pipe, "R" once it reads
  // the ring. It dies with this process.
  void StartServer() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const exchange::MallOptions options = options_;
    // Taken before the fork, so the server's cursor starts ahead of the first request of the test
    // and cannot skip one.
    const u32 start = billboard_->mall()->RequestRing().WritePos();
    const pid_t parent = getpid();
    server_ = fork();
    ASSERT_GE(server_, 0);
    // The child never returns into the test framework: it loops until killed, or leaves through
    // _exit, which skips the exit handlers inherited from the parent.
    if (server_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died between fork and prctl, no death signal would come; the changed parent
      // id shows that case.
      if (getppid() != parent) _exit(60);
      close(fds[0]);
      std::string error;
      std::unique_ptr<data_server::SqliteDispatcher> dispatcher = data_server::SqliteDispatcher::Open(kUnboundRequestsXprocSeed, &error);
      std::unique_ptr<exchange::Mall> mall = exchange::Mall::Open(options);
      if (!dispatcher || !mall) _exit(50);
      if (write(fds[1], "R", 1) != 1) _exit(51);
      u32 cursor = start;
      for (;;) {
        u32 pos = 0;
        std::vector<u8> envelope;
        if (!exchange::testing::TakeRequest(*mall, &cursor, &pos, &envelope, 200)) continue;
        const std::vector<u8> request = exchange::testing::RequestRecordOf(envelope);
        std::vector<unsigned char> answer;
        dispatcher->Answer(std::vector<unsigned char>(request.begin(), request.end()), &answer);
        const char tag[5] = {static_cast<char>(request.size() >= 4 ? request[0] : '?'),
                             static_cast<char>(request.size() >= 4 ? request[1] : '?'),
                             static_cast<char>(request.size() >= 4 ? request[2] : '?'),
                             static_cast<char>(request.size() >= 4 ? request[3] : '?'), '\n'};
        if (write(fds[1], tag, 5) != 5) _exit(52);
        records::QornLibClient reply;
        exchange::testing::StartReply(&reply, exchange::testing::AddressOf(envelope));
        // The dispatcher's answer is a whole record, embedded in a reply that carries the address
        // from the request's envelope.
        reply.EmbedRecordBytes(answer.data(), static_cast<i32>(answer.size()));
        exchange::testing::PostReply(*mall, reply, exchange::testing::AddressOf(envelope));
        mall->RequestRing().SwapTag(pos, exchange::TagWord("QERS"), exchange::TagWord("QERD"), false);
      }
    }
    // With the parent's write end closed, a server that exits early ends the read below with 0
    // instead of leaving it waiting.
    close(fds[1]);
    lines_ = fds[0];
    char ready = 0;
    ASSERT_EQ(read(lines_, &ready, 1), 1) << "the server did not start";
    ASSERT_EQ(ready, 'R');
    // Only the wait for "R" may block; from here on Served has to return when the pipe is empty.
    fcntl(lines_, F_SETFL, O_NONBLOCK);
  }
  void StopServer() {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      // Reaping waits until the process is really gone, so its objects are removed only when it
      // can no longer use them.
      waitpid(server_, nullptr, 0);
      // What a killed member leaves behind.
      exchange::testing::RemoveObjectsOf(server_);
      server_ = -1;
    }
    if (lines_ >= 0) close(lines_);
    lines_ = -1;
  }

  // How many requests of the tag the server answered so far (each is written before its reply goes).
  int Served(const char* tag) {
    char buffer[4096];
    // Drains what has arrived; an empty pipe makes read return -1 and ends the loop. The text is
    // kept in served_, so counts are totals since the start of the test.
    for (ssize_t n; (n = read(lines_, buffer, sizeof buffer)) > 0;) served_.append(buffer, static_cast<size_t>(n));
    int count = 0;
    for (size_t at = 0; (at = served_.find(tag, at)) != std::string::npos; at += 4) ++count;
    return count;
  }

  // Word 2 is 9 and the operator 0, as in the seeded zn_fragment row, so only the left operand
  // decides whether the server knows the fragment. Kind, word 2 and a non-empty operand together
  // also make the step cacheable.
  static void Fragment(QornLibQueryStep* s, const char* left) {
    const i32 id[8] = {0, 0, 9, 0, 0, 0, 0, 0};
    s->SetGlobalId(id);
    s->SetKind(QornLibQueryStep::kKindFragment);
    s->SetOperator(0);
    s->SetLeft(left);
  }

  std::unique_ptr<exchange::QueryExchangeBillboard> billboard_;
  pid_t server_ = -1;
  int lines_ = -1;
  std::string served_;
};

TEST_F(UnboundRequests, FragmentsAreAskedOnceThroughTheExchangeAndCached) {
  QornLibQueryStep s;
  Fragment(&s, "ABC");
  ASSERT_EQ(s.ResolveFragment(), 1);
  EXPECT_EQ(s.GetFragmentResult(), QornLibQueryStep::kDone);
  EXPECT_EQ(Served("QFRG"), 1);
  QornLibQueryStep again;
  // The different case still hits the entry stored for "ABC".
  Fragment(&again, "abc");
  EXPECT_EQ(again.ResolveFragment(), 1);
  EXPECT_EQ(again.GetFragmentResult(), QornLibQueryStep::kDone);
  EXPECT_EQ(Served("QFRG"), 1) << "answered from the cache";
  QornLibQueryStep other;
  Fragment(&other, "XYZ");
  // An unknown fragment is still an answer, so the call returns 1 and only the fragment result
  // differs.
  EXPECT_EQ(other.ResolveFragment(), 1);
  EXPECT_EQ(other.GetFragmentResult(), QornLibQueryStep::kOtherAnswer);
  EXPECT_EQ(Served("QFRG"), 2);
}

// The cache is not locked while a request is under way, so several threads may miss and ask at
// once. All 8 * 50 = 400 calls must still end in kDone.
TEST_F(UnboundRequests, EightThreadsResolveTogether) {
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        QornLibQueryStep s;
        Fragment(&s, "ABC");
        // Threads only count successes here; the expectations run on the main thread after the
        // joins.
        if (s.ResolveFragment() == 1 && s.GetFragmentResult() == QornLibQueryStep::kDone) ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done.load(), 400);
  EXPECT_LE(Served("QFRG"), 8) << "at most one request per thread before the first answer is cached";
}

TEST_F(UnboundRequests, DefinitionsByNameTravelThroughTheExchange) {
  QornLibTableDef def(3);
  def.FetchByName("items");
  ASSERT_EQ(def.ColumnCount(), 3);
  // Columns keep the order of the CREATE TABLE, so index 1 is qty; its maximum 100 and domain 4
  // come from the zn_meta row.
  EXPECT_STREQ(def.ColumnAt(1)->GetName(), "qty");
  EXPECT_EQ(def.ColumnAt(1)->GetMaximum(), 100);
  EXPECT_EQ(def.ColumnAt(1)->GetUniversalDomain(), 4);
  EXPECT_EQ(Served("DMET"), 1);
  QornLibTableDef unknown;
  unknown.FetchByName("nothing");
  EXPECT_EQ(unknown.ColumnCount(), 0);
  // The unknown table was asked for as well: the empty definition is the server's answer, not a
  // request that failed to leave.
  EXPECT_EQ(Served("DMET"), 2);
}

}  // namespace
}  // namespace lw::data
