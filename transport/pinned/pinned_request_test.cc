// Pinned requests against the qorn-data-server fixture process answering "PINB" with a "PINR" record,
// with a message queue of the test as the post target: sends on the wire, posted messages, the reply
// cache, a killed server, slow sends overtaken or abandoned, the idle end, and the getters' walks.
#include "transport/pinned/qorn_lib_pinned_request.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/perf/performance_block.h"
#include "platform/shared_memory.h"
#include "platform/testing/poll_until.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/field_iterator.h"
#include "records/testing/text_reader_test_util.h"
#include "records/tools/object_forms.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"
#include "transport/testing/transport_test_wiring.h"

namespace lw::transport {
namespace {

using records::QornLibClient;
using testing::DataServerProcess;

// The timing blocks' process-wide section goes when the tests end.
class TimerCleanup : public ::testing::Environment {
 public:
  void TearDown() override { (void)plat::SharedMemory::Unlink(exchange::ProcessWideTimerName()); }
};
// GoogleTest takes ownership of a registered environment and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const g_cleanup = ::testing::AddGlobalTestEnvironment(new TimerCleanup);

constexpr u32 kMessage = 0x8123;
// Stands in for a window handle: the tests only compare it with the hwnd of the posted message.
constexpr uintptr_t kWindow = 0x5a5a;

// Copies the record out, so the bytes stay valid after the client that wrote them is gone.
std::vector<u8> TxBytesOf(const QornLibClient& c) { return {c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength()}; }

// "PINR": 70 "E" then 'E' 12, 70 "name" then 71 "text", a field 3, and padding so that a dripped answer
// takes a while.
std::vector<u8> PinReply(i32 padding = 0) {
  QornLibClient r;
  r.StartRecord("PINR");
  r.AddCString(70, "E");
  // Stored as a binary 'E' field. GetValueByName turns it into the two characters "12", while
  // FindNamedField reports the type 'E'.
  r.AddLong(71, 12);
  r.AddCString(70, "name");
  r.AddCString(71, "text");
  r.AddCString(3, "solo");
  if (padding > 0) r.AddCString(9, std::string(static_cast<size_t>(padding), 'p').c_str());
  return TxBytesOf(r);
}

// Takes the next message, waiting at most timeoutMs; false when none came.
bool NextMessage(plat::MessageQueue& q, plat::Message* m, int timeoutMs = 10000) {
  // The deadline is fixed once, so a wake-up that brings no message does not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The queue is looked at before any waiting, so a message already posted is taken even with a
  // timeout of 0.
  while (!q.Peek(m)) {
    // The remainder is cut to whole milliseconds: less than 1 ms left counts as 0 and ends the
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{q.wake_fd(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

template <typename Done>
bool WaitUntilDone(Done done, int timeoutMs = 10000) {
  // Tests the condition every 2 ms until it holds or the time is up, for states that post no
  // message, such as a worker's end.
  return plat::test_support::PollUntil(done, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(2));
}

// Number of fields with the id in a record.
int CountFields(const std::vector<u8>& record, u32 wanted) {
  int n = 0;
  // Fields begin behind the 8-byte header; a record of just the header counts 0 for any id.
  records::FieldIterator it(record.data() + 8, record.data() + record.size());
  records::FieldView f;
  while (it.Next(&f)) n += f.id == wanted;
  return n;
}

class PinnedRequest : public ::testing::Test {
 protected:
  // Tests compare with this starting count and not with 0, so jobs alive before the test do not
  // disturb them.
  void SetUp() override { baseJobs_ = QornLibPinnedJob::LiveCount(); }
  void TearDown() override {
    // Every worker has ended (and freed its job) before the host goes.
    EXPECT_TRUE(WaitUntilDone([&] { return QornLibPinnedJob::LiveCount() == baseJobs_; }));
    // Stays null in tests that never call StartServer or that make a host of their own.
    if (host_) host_->Delete();
  }
  void StartServer(std::vector<std::string> args = {}, i32 padding = 0) {
    // The answer file is written before the server starts, and its path is passed as the answer to
    // "PINB". The caller's own arguments, such as the drip mode, stay in front.
    args.insert(args.end(), {"--answer", "PINB=" + server_.WriteFile("pinr", PinReply(padding))});
    ASSERT_TRUE(server_.Start(args));
    // Spec() is read after the server has started, and the host made from it is deleted in
    // TearDown, before the server_ member is destroyed.
    host_ = QornLibHost::Create(server_.Spec().c_str(), 0, nullptr);
    ASSERT_NE(host_, nullptr);
  }
  // A running total for the whole test, not the number since the last Start.
  int Sent() const { return server_.Count("request PINB"); }
  // Hands out the address of the fixture's queue. The queue outlives the test body, and TearDown
  // waits for the workers before it is destroyed.
  PostTarget Target() { return PostTarget{&queue_, kWindow}; }

  DataServerProcess server_;
  QornLibHost* host_ = nullptr;
  plat::MessageQueue queue_;
  i32 baseJobs_ = 0;
};

// Three Starts of one unchanged record go to the wire, to the cache and to the wire again: Sent()
// reads 1, 1, 2, while each Start posts one message with lParam 0.
TEST_F(PinnedRequest, SendsPostsReadsAndRepeatsFromTheCache) {
  StartServer();
  {
    QornLibPinnedRequest req(host_, "board", nullptr, nullptr);
    // A short idle end lets the worker finish soon after the last send; TearDown waits up to 10
    // seconds for that.
    req.SetIdleEnd(std::chrono::milliseconds(100));
    req.SetName("board.one");
    req.AddNamedValue("k", "v");
    ASSERT_EQ(req.Start(Target(), kMessage), 1);
    plat::Message m;
    // The message marks the end of the send. The server's count and the reply getters are read
    // after it, since the worker runs beside this thread.
    ASSERT_TRUE(NextMessage(queue_, &m));
    EXPECT_EQ(m.hwnd, kWindow);
    EXPECT_EQ(m.message, kMessage);
    EXPECT_EQ(m.wParam, reinterpret_cast<uintptr_t>(&req));
    EXPECT_EQ(m.lParam, 0);
    EXPECT_EQ(Sent(), 1);
    const std::vector<u8> sent = server_.Bytes("requests");
    const std::vector<u8> record = req.RecordBytes();
    EXPECT_EQ(sent, record);  // one "PINB" on the wire, byte for byte

    EXPECT_EQ(req.HasReply(), 1);
    i32 length = -1;
    const u8* v = req.GetValueByName("E", &length);
    // Has to stop the test on a mismatch, because the next line reads exactly two bytes from v.
    ASSERT_EQ(length, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), 2), "12");
    v = req.GetValueByName("name", &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), static_cast<size_t>(length)), "text");
    // An absent name still gives a pointer, with length 0, so a caller must go by the length. An
    // empty name is the case that gives null.
    EXPECT_NE(req.GetValueByName("absent", &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(req.GetValueByName("", &length), nullptr);
    u32 field = 0;
    u8 type = 0;
    const u8* data = nullptr;
    // Looks for a field 70 holding "E" and reports the field behind it: number 71 with its stored
    // type.
    ASSERT_EQ(req.FindNamedField("E", &field, &data, &length, &type), 1);
    EXPECT_EQ(field, 71u);
    EXPECT_EQ(type, 'E');
    EXPECT_EQ(req.FindNamedField("e", &field, &data, &length, &type), 0);  // names compare exactly

    // The same bytes again: answered by the host's cache, nothing on the wire.
    ASSERT_EQ(req.Start(Target(), kMessage), 1);
    ASSERT_TRUE(NextMessage(queue_, &m));
    EXPECT_EQ(m.lParam, 0);
    EXPECT_EQ(Sent(), 1);
    EXPECT_EQ(host_->CountHits(), 1);
    // The cached reply is readable through the same getters as one from the wire; '1' is the first
    // character of "12".
    EXPECT_EQ(req.GetValueByName("E", &length)[0], '1');

    // No cache: sent again.
    req.SetCacheMode(QornLibPinnedJob::kCacheNone);
    // The record is the one the cache just answered, so only the mode can account for the second
    // send.
    ASSERT_EQ(req.Start(Target(), kMessage), 1);
    ASSERT_TRUE(NextMessage(queue_, &m));
    EXPECT_EQ(m.lParam, 0);
    EXPECT_EQ(Sent(), 2);
  }
  plat::Message late;
  // The three messages of the three Starts have been taken, so any message here would be a surplus
  // one. The wait is short because it runs its full length when the test passes.
  EXPECT_FALSE(NextMessage(queue_, &late, 50));
}

TEST_F(PinnedRequest, TimingCountsSendsAndCacheHitsUnderTheName) {
  StartServer();
  QornLibPinnedRequest req(host_, "board", nullptr, nullptr);
  req.SetIdleEnd(std::chrono::milliseconds(100));
  req.SetName("pinned.timed");
  req.SetTiming(1);
  plat::Message m;
  // Both rounds start the same bytes: the first goes to the server, the second is answered from
  // the cache.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(req.Start(Target(), kMessage), 1);
    ASSERT_TRUE(NextMessage(queue_, &m));
    EXPECT_EQ(m.lParam, 0);
  }
  // Looked up by the name given to SetName. One send and one hit from two Starts show that a cache
  // hit does not also count as a send.
  exchange::QornLibPerformanceBlock* block = exchange::FindOrCreateBlock("pinned.timed");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->Count, 1u);  // the send
  EXPECT_EQ(block->Hits, 1u);   // the repeat from the cache
}

TEST_F(PinnedRequest, KilledServerPostsFailureAndTheWorkerGoesOn) {
  StartServer();
  QornLibPinnedRequest req(host_, "board", nullptr, nullptr);
  // Long enough for the worker to be still waiting when WorkerRunning() is checked after each
  // failure; with a very short idle end it could have ended by itself.
  req.SetIdleEnd(std::chrono::milliseconds(2000));
  ASSERT_EQ(req.Start(Target(), kMessage), 1);
  plat::Message m;
  ASSERT_TRUE(NextMessage(queue_, &m));
  EXPECT_EQ(m.lParam, 0);
  server_.Stop(SIGKILL);
  for (u32 round = 1; round <= 2; ++round) {
    // Fields pile up: round 1 sends field 5 = 1, round 2 sends both 1 and 2. An unchanged record
    // could be answered from the cache of the first success and post 0 in place of -1.
    req.AddLong(5, round);  // new bytes: not in the cache
    ASSERT_EQ(req.Start(Target(), kMessage), 1);
    ASSERT_TRUE(NextMessage(queue_, &m));
    EXPECT_EQ(m.lParam, -1) << round;
    EXPECT_EQ(m.wParam, reinterpret_cast<uintptr_t>(&req));
    EXPECT_TRUE(req.WorkerRunning());
  }
}

// The worker's function is held back until both Starts have been made, which fixes an order that a
// real thread would leave to chance.
TEST_F(PinnedRequest, TwoStartsBeforeTheFirstPollSendOnce) {
  StartServer();
  std::function<void()> parked;
  std::thread worker;
  {
    QornLibPinnedRequest req(host_, "board", nullptr, nullptr);
    req.SetIdleEnd(std::chrono::milliseconds(100));
    // Returning true tells Start that a worker is running, although its function is only stored
    // here.
    req.SetWorkerStarter([&](std::function<void()> run) {
      parked = std::move(run);
      return true;
    });
    ASSERT_EQ(req.Start(Target(), kMessage), 1);
    ASSERT_EQ(req.Start(Target(), kMessage), 1);
    ASSERT_TRUE(parked);
    // Only now does the worker begin, and it finds both Starts already made: one send and one
    // message serve the two.
    worker = std::thread(parked);
    plat::Message m;
    ASSERT_TRUE(NextMessage(queue_, &m));
    EXPECT_EQ(m.lParam, 0);
    // Once the worker has ended it can post nothing more, so the short wait that follows is enough
    // to rule out a second message.
    EXPECT_TRUE(WaitUntilDone([&] { return !req.WorkerRunning(); }));
    EXPECT_FALSE(NextMessage(queue_, &m, 20));
    EXPECT_EQ(Sent(), 1);
  }
  // Joined after the request is destroyed; the worker was already seen to have stopped running
  // inside the block.
  worker.join();
}

TEST_F(PinnedRequest, StartDuringASlowSendSendsAgainWithoutAMessageForTheFirst) {
  // The padding of 120 bytes lengthens the dripped answer, which leaves time for a second Start
  // while the first reply is still arriving.
  StartServer({"--mode", "drip"}, 120);
  QornLibPinnedRequest req(host_, "board", nullptr, nullptr);
  req.SetIdleEnd(std::chrono::milliseconds(100));
  ASSERT_EQ(req.Start(Target(), kMessage), 1);
  // Waits until the server has seen the first request. Without this, both Starts could come before
  // the worker's first look and lead to a single send.
  ASSERT_TRUE(server_.WaitFor("request PINB"));
  ASSERT_EQ(req.Start(Target(), kMessage), 1);  // the first answer is still dripping
  plat::Message m;
  // The first answer is overtaken and posts nothing, so this one message comes after two dripped
  // answers; hence the longer limit.
  ASSERT_TRUE(NextMessage(queue_, &m, 20000));
  EXPECT_EQ(m.lParam, 0);
  EXPECT_EQ(Sent(), 2);
  // The check for a surplus message has to follow the worker's end, or a late post could slip past
  // it.
  EXPECT_TRUE(WaitUntilDone([&] { return !req.WorkerRunning(); }, 20000));
  EXPECT_FALSE(NextMessage(queue_, &m, 20));
}

TEST_F(PinnedRequest, DestroyedDuringASlowSendEndsTheWorkerWithoutALaterMessage) {
  StartServer({"--mode", "drip"}, 120);
  // Held by pointer so that the test can destroy the request at a chosen moment, in the middle of
  // a send.
  auto req = std::make_unique<QornLibPinnedRequest>(host_, "board", nullptr, nullptr);
  ASSERT_EQ(req->Start(Target(), kMessage), 1);
  ASSERT_TRUE(server_.WaitFor("request PINB"));
  // Shows that the job is alive during the send, so the later return to the starting count means
  // it was really freed.
  EXPECT_EQ(QornLibPinnedJob::LiveCount(), baseJobs_ + 1);
  // The request goes while its worker is still receiving. The job outlives it, because the worker
  // goes on using the job until the send ends.
  req.reset();
  // The job is freed once, by the worker, when its send ends.
  EXPECT_TRUE(WaitUntilDone([&] { return QornLibPinnedJob::LiveCount() == baseJobs_; }, 20000));
  plat::Message m;
  EXPECT_FALSE(NextMessage(queue_, &m, 50));
}

TEST_F(PinnedRequest, IdleWorkerEndsAndStartRestartsIt) {
  StartServer();
  QornLibPinnedRequest req(host_, "board", nullptr, nullptr);
  req.SetIdleEnd(std::chrono::milliseconds(30));
  ASSERT_EQ(req.Start(Target(), kMessage), 1);
  plat::Message m;
  ASSERT_TRUE(NextMessage(queue_, &m));
  // The second Start has to find no worker. If it came earlier, the old worker would take it and
  // the restart would go untested.
  ASSERT_TRUE(WaitUntilDone([&] { return !req.WorkerRunning(); }));
  // Makes the bytes differ from the cached ones; otherwise the second Start would be a cache hit
  // and Sent() would stay at 1.
  req.AddLong(5, 1);
  ASSERT_EQ(req.Start(Target(), kMessage), 1);
  EXPECT_TRUE(NextMessage(queue_, &m));
  EXPECT_EQ(m.lParam, 0);
  EXPECT_EQ(Sent(), 2);
}

// A starter that returns false makes Start return 0 and leaves no worker marked as running, so a
// later Start is not misled. No server or host is needed.
TEST_F(PinnedRequest, WorkerThatCannotStartGivesZero) {
  QornLibPinnedRequest req(nullptr, "board", nullptr, nullptr);
  req.SetWorkerStarter([](std::function<void()>) { return false; });
  EXPECT_EQ(req.Start(Target(), kMessage), 0);
  EXPECT_FALSE(req.WorkerRunning());
}

// Work on behalf of a request: the descriptor's environment and identity when there is a descriptor
// (the parent request never overrides it), else the parent's fields 107 and 110, else the given
// environment; the context constructors take both from the context.
TEST_F(PinnedRequest, ConstructorsForWorkOnBehalfOfARequest) {
  std::vector<u8> descriptor(400, 0);
  const u32 descriptorEnv = 31;
  // The environment is read from the 4 bytes at offset 372 of the descriptor, and the identity
  // from the 36 bytes at offset 8. The rest stays zero.
  std::memcpy(descriptor.data() + 372, &descriptorEnv, 4);
  std::memset(descriptor.data() + 8, 'd', 36);
  records::QornLibClient parent;
  parent.StartRecord("BUCK");
  parent.AddLong(107, 42);
  const std::string parentIdentity(36, 'p');
  // The identity is 36 bytes without a terminator, so its length is passed along.
  parent.AddString(110, reinterpret_cast<const u8*>(parentIdentity.data()), 36);
  const u32 given = 9;
  // Serves only as a pointer to compare: no request in this test is started.
  QornLibHost* host = QornLibHost::Create("127.0.0.1:1", 0, nullptr);

  struct Case {
    const char* name;
    std::function<QornLibPinnedRequest*()> make;
    u32 environment;
    char identity;  // the identity's bytes; 0: all zero
    QornLibHost* host;
    const char* label;
  };
  // The three sources hold different environments, 31 in the descriptor, 42 in the parent and 9
  // given, so the value found tells which one won. With all three present the result is 31.
  const Case cases[] = {
      {"descriptor and parent", [&] { return new QornLibPinnedRequest(host, "job", descriptor.data(), &parent); },
       31, 'd', host, "job"},
      {"parent only", [&] { return new QornLibPinnedRequest(host, nullptr, nullptr, &parent); }, 42, 'p', host,
       nullptr},
      {"environment only", [&] { return new QornLibPinnedRequest(nullptr, &given, nullptr); }, 9, 0, nullptr, nullptr},
      {"environment and descriptor", [&] { return new QornLibPinnedRequest(descriptor.data(), &given, &parent); }, 31,
       'd', nullptr, nullptr},
      {"context with host",
       [&] { return new QornLibPinnedRequest(host, "ctx", PinnedContext{nullptr, &parent}); }, 42, 'p', host, "ctx"},
      {"context without host",
       [&] { return new QornLibPinnedRequest("named", PinnedContext{descriptor.data(), &parent}); }, 31, 'd', nullptr,
       "named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case allocates its request; the pointer frees it at the end of the round, before the
    // host is deleted.
    std::unique_ptr<QornLibPinnedRequest> req(c.make());
    const records::QornLibClient& r = req->job->request;
    EXPECT_EQ(r.GetEnvironment(), c.environment);
    // Compared over all 36 bytes, so the case without an identity has to be zero throughout and
    // not just start with a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.GetIdentity()), 36), std::string(36, c.identity));
    EXPECT_EQ(r.GetHost(), c.host);
    // A null label is compared as "", so this check does not tell a null label from an empty one.
    EXPECT_EQ(r.GetLabel() != nullptr ? std::string(r.GetLabel()) : "", c.label != nullptr ? c.label : "");
    ASSERT_GE(r.GetTxLength(), 4);
    EXPECT_EQ(std::memcmp(r.GetTxBuffer(), "PINB", 4), 0);
  }
  host->Delete();
}

TEST_F(PinnedRequest, WritersAndFieldThirtyTwo) {
  QornLibPinnedRequest req(nullptr, "board", nullptr, nullptr);
  req.SetWorkerStarter([](std::function<void()>) { return true; });  // the worker never runs
  req.SetLong(32, 7);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(req.Start(Target(), kMessage), 1);
  // Start appends a field 32 and does not replace the earlier ones: 1 written + 3 Starts = 4.
  EXPECT_EQ(CountFields(req.RecordBytes(), 32), 4);  // the writer's own, then one per Start
  req.Reset();
  EXPECT_EQ(CountFields(req.RecordBytes(), 32), 0);

  // 132 bytes is the longest name accepted. One byte more, or an empty name, must write nothing at
  // all.
  const std::string longest(132, 'n');
  const std::string tooLong(133, 'n');
  req.AddNamedValue(tooLong.c_str(), "x");
  req.AddNamedValue("", "x");
  req.SetText66(tooLong.c_str());
  // Just the header is left: the three calls above wrote neither a name nor half of a name and
  // value pair.
  EXPECT_EQ(req.RecordBytes().size(), 8u);
  // A null value still writes its field 71, so the name in field 70 keeps a field behind it for
  // the pair to be read back.
  req.AddNamedValue(longest.c_str(), nullptr);
  req.SetText66("sixty-six");
  EXPECT_EQ(CountFields(req.RecordBytes(), 70), 1);
  EXPECT_EQ(CountFields(req.RecordBytes(), 71), 1);
  EXPECT_EQ(CountFields(req.RecordBytes(), 66), 1);
  u8 key[32];
  // The first key byte is 0, so a writer that treated the key as text would stop at once.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<u8>(i);
  req.SetKey32(key);
  EXPECT_EQ(CountFields(req.RecordBytes(), 18), 1);
  std::vector<u8> bytes = req.RecordBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PINB");
  // The header's length, low byte first, counts the header too. Its two low bytes are enough for a
  // record this small.
  EXPECT_EQ(static_cast<size_t>(bytes[4] | bytes[5] << 8), bytes.size());  // the record stays whole
}

// The record layer's handle operations on the real class.
TEST_F(PinnedRequest, PipeHandleOperationsWorkOnThePinnedRequest) {
  QornLibPinnedRequest req(nullptr, "board", nullptr, nullptr);
  // Begins the record anew under the tag "PINC" in place of "PINB".
  EXPECT_EQ(req.StartPincRequest(), 1);
  req.SetProcessControlName("watch");
  std::vector<u8> bytes = req.RecordBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "PINC");
  // The name given is wrapped with the process id, so the expected text has to be built at run
  // time.
  EXPECT_EQ(std::string(req.job->GetName()), "processcontrol." + std::to_string(getpid()) + ".watch");
  req.SetModeDouble();
  EXPECT_EQ(req.job->mode, QornLibPinnedJob::kCacheNone);
}

// The description of the real handle is the record layer's: every row but the job's address, which
// differs between two jobs.
TEST_F(PinnedRequest, DescriptionMatchesThePipeHandles) {
  QornLibHost* host = QornLibHost::Create("127.0.0.1:1", 0, nullptr);
  {
    QornLibPinnedRequest req(host, "board", nullptr, nullptr);
    req.SetName("pin");
    req.SetModeSingle();
    req.perfFlags = 0x30;

    // Built by hand to equal what the real request holds after its setters: one reference, the
    // same name and host, mode 1 for SetModeSingle and an empty "PINB" record.
    records::QornLibPipeJob job;
    job.refCount = 1;
    job.SetName("pin");
    job.host = host;
    job.mode = 1;
    job.request.StartRecord("PINB");
    records::QornLibPipeHandle plain;
    plain.job = &job;
    plain.perfFlags = 0x30;

    QornLibClient ours, theirs;
    ours.StartRecord("DESC");
    theirs.StartRecord("DESC");
    records::PipeHandleDescribe(req, &ours);
    records::PipeHandleDescribe(plain, &theirs);
    auto a = records::rectest::Rows(ours);
    auto b = records::rectest::Rows(theirs);
    ASSERT_EQ(a.size(), b.size());
    // More than one row is required, or the comparison from the second row on would pass on two
    // empty ranges.
    ASSERT_GT(a.size(), 1u);
    EXPECT_EQ(a[0].name, "pData");
    EXPECT_EQ(std::vector<records::rectest::Row>(a.begin() + 1, a.end()),
              std::vector<records::rectest::Row>(b.begin() + 1, b.end()));
  }
  host->Delete();
}

// GetValueByIndex over replies installed in the job's client.
TEST_F(PinnedRequest, ValueByIndexWalk) {
  QornLibClient r;
  // Positions count every field, a value behind a 70 included: n = 0 passes the 9 and finds
  // "three", n = 2 gives the field behind the 70, and n = 3 starts on the 71, which is no value by
  // itself, and then meets the 0.
  r.StartRecord("PINR");
  r.AddCString(9, "skip");  // 0
  r.AddCString(3, "three"); // 1
  r.AddCString(70, "n");    // 2
  r.AddCString(71, "seventy-one");
  r.AddCString(0, "end");   // 4
  r.AddCString(3, "after");
  const std::vector<u8> reply = TxBytesOf(r);

  QornLibClient s;
  s.StartRecord("ROWS");
  s.AddCString(70, "n");
  s.AddCString(71, "from-set");
  // Static storage keeps the bytes in place beyond this body, should a reply set still point at
  // them.
  static std::vector<u8> set70;
  // Assigned apart from the declaration, since a static's initializer would run only the first
  // time the test is run in a process.
  set70 = TxBytesOf(s);
  QornLibClient t;
  t.StartRecord("ROWS");
  t.AddCString(3, "set-three");
  static std::vector<u8> set3;
  set3 = TxBytesOf(t);

  struct Case {
    const std::vector<u8>* rx;
    const std::vector<u8>* set;
    i32 n;
    const char* want;  // "<start>" the reply's start, null for null
  } cases[] = {
      {&reply, nullptr, 0, "three"},       {&reply, nullptr, 1, "three"},
      {&reply, nullptr, 2, "seventy-one"}, {&reply, nullptr, 3, "<start>"},  // field 0 ends the walk
      {&reply, nullptr, 9, "<start>"},     {nullptr, &set70, 0, "from-set"},
      {nullptr, &set3, 0, "set-three"},    {nullptr, &set3, 1, "<start>"},
      {nullptr, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    // A new request for each case, so that no reply or reply set carries over from the one before.
    QornLibPinnedRequest req(nullptr, "board", nullptr, nullptr);
    if (c.rx) req.job->request.SetReply(c.rx->data(), static_cast<i32>(c.rx->size()));
    if (c.set) {
      auto* set = new records::QornLibReplySet;
      set->SetData(c.set->data(), static_cast<i32>(c.set->size()), true);
      req.job->request.SetReplySet(0, set);
    }
    i32 length = -1;
    const u8* v = req.GetValueByIndex(c.n, &length);
    if (!c.want) {
      EXPECT_EQ(v, nullptr) << c.n;
    } else if (std::string(c.want) == "<start>") {
      // Without a receive buffer the reply's start is itself null. That is the case of set3 with n
      // = 1: the set is consulted for n = 0 only.
      EXPECT_EQ(v, c.rx ? req.job->request.GetRxBuffer() : nullptr) << c.n;
    } else {
      ASSERT_NE(v, nullptr) << c.want;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), static_cast<size_t>(length)), c.want);
    }
  }
}

}  // namespace
}  // namespace lw::transport
