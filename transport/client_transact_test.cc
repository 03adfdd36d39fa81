// The client transact against real pipe servers (the qorn-pipe-server fixture, one process per test),
// and against in-process stand-ins for the host transports and the exchange's request objects.
#include "transport/client_transact.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/poll_until.h"
#include "transport/client_binding.h"
#include "transport/client_trace.h"
#include "transport/exchange_road.h"
#include "transport/host_road.h"
#include "transport/pipe_exchange.h"
#include "transport/pipe_reply.h"
#include "transport/testing/data_server_process.h"
#include "transport/testing/pipe_server_process.h"
#include "transport/base/transport_flow.h"
#include "transport/base/transport_limits.h"

namespace lw::transport {
namespace {

using records::QornLibClient;
using records::QornLibErrorBlock;
using records::QornLibRequestAddress;
using testing::DataServerProcess;
using testing::PipeServerProcess;
using testing::ReadWholeFile;
using testing::TempRuntime;
using testing::WriteWholeFile;

// Every transact without a billboard reads the slot table, which makes this process's segment: it goes
// when the tests end.
class SlotTableCleanup : public ::testing::Environment {
 public:
  // The global and the local name are both unlinked, and the results are ignored: a name that does
  // not exist is no failure at this point.
  void TearDown() override {
    char name[128];
    foundation::JovpIndex::GlobalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    foundation::JovpIndex::LocalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
  }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const g_cleanup = ::testing::AddGlobalTestEnvironment(new SlotTableCleanup);

constexpr char kOwnPipe[] = "\\\\.\\pipe\\OwnPipe";

// Null or a length of 0 or less gives an empty string, so a client without a reply can be compared
// like one that has a reply.
std::string Str(const u8* p, i32 n) { return p && n > 0 ? std::string(reinterpret_cast<const char*>(p), n) : ""; }
std::string Reply(QornLibClient& c) { return Str(c.GetRxBuffer(), c.GetRxLength()); }
std::string Tx(const QornLibClient& c) { return Str(c.GetTxBuffer(), c.GetTxLength()); }
// Copies the value's own bytes, so on a little-endian host Le32(0x01020304) is 04 03 02 01, the
// order the records use.
std::string Le32(u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// The length field counts the 8 bytes of tag and length as well: a body of 56 bytes gives a record
// that states 64, and an empty body one that states 8.
std::string Record(const char* tag, const std::string& body) { return std::string(tag, 4) + Le32(8 + body.size()) + body; }
// Builds the frame a pipe server should receive, independently of the product code. The body is
// 'E', the field byte, four environment bytes, '+' and the request; a held reply follows behind a
// second '+', which is left out when nothing is held. A request of 20 bytes without a held reply
// makes a body of 2 + 4 + 1 + 20 = 27 and a stated length of 35.
std::string Frame(const char* tag, u8 field, u32 env, const std::string& tx, const std::string& held = "") {
  std::string body = std::string("E") + static_cast<char>(field) + Le32(env) + "+" + tx;
  if (!held.empty()) body += "+" + held;
  return Record(tag, body);
}

// One record with a number and a text field. The tag is a parameter because some servers below
// choose their answer by it.
void MakeRequest(QornLibClient* c, const char* tag = "DATS") {
  c->StartRecord(tag);
  c->AddLong(5, 42);
  c->AddCString(3, "hello");
}

// The default of 20 seconds is far longer than a working exchange needs, so only the tests that
// pass a time-out of their own are about waiting.
QornLibRequestAddress Address(u32 flags, const char* name, i32 timeoutMs = 20000) {
  QornLibRequestAddress a;
  a.flags = flags;
  a.SetPipeName(name);
  a.timeoutMs = timeoutMs;
  return a;
}

// The last flow point the transports reported.
std::atomic<u32> g_lastFlow;

// Limits and flow reporter are process-wide, so they are set to known values before each test and
// put back after it; a test that lowers the reply cap or the ceiling need not undo that itself.
// The reporter is a plain function pointer and cannot capture, which is why the last flow point
// lives in a global.
class TransactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTransportLimits(TransportLimits());
    g_lastFlow = 0;
    SetFlowReporter([](u32 point, i32, i32) { g_lastFlow = point; });
  }
  void TearDown() override {
    SetTransportLimits(TransportLimits());
    SetFlowReporter(nullptr);
  }
  // An echo server (the frame itself is a record, so it comes back as the reply) on the pipe.
  void StartEcho(PipeServerProcess* server, const char* pipeName, const std::string& record = "") {
    // The server records what it receives only when a path is given; tests that look at the sent
    // bytes pass one, the others need just the echoed tag.
    std::vector<std::string> args = {"--mode", "echo"};
    if (!record.empty()) args.insert(args.end(), {"--record", record});
    ASSERT_TRUE(server->Start(tmp_.SocketFor(pipeName), args));
  }

  // GoogleTest builds the fixture anew for each test, so each one has its own runtime folder and
  // the sockets of one test are not met by another.
  TempRuntime tmp_;
};

TEST_F(TransactTest, DefaultPipeGetsTheQerqFrameAndItsReplyIsInstalledByteForByte) {
  PipeServerProcess server;
  // A record of 14 bytes, 8 of header and 6 of body, that differs from the request, so an echo
  // could not pass for it.
  const std::string reply = Record("REPL", std::string("E\x01") + Le32(7));
  WriteWholeFile(tmp_.root() + "/reply", reply.data(), reply.size());
  ASSERT_TRUE(server.Start(tmp_.SocketFor(kDefaultPipeName),
                           {"--mode", "reply", "--reply-file", tmp_.root() + "/reply", "--record", tmp_.root() + "/rec"}));
  QornLibClient c;
  MakeRequest(&c);
  c.SetEnvironment(0);
  QornLibErrorBlock status;
  // The empty name makes both branches for named pipes pass the address by; with no host and no
  // billboard, the kDefaultPipe flag then decides.
  QornLibRequestAddress a = Address(QornLibRequestAddress::kDefaultPipe, "");
  EXPECT_EQ(Transact(&c, &status, &a), 1);
  const std::vector<char> rec = ReadWholeFile(tmp_.root() + "/rec");
  // The transmit buffer still holds the request after the call, so the expected frame can be built
  // from it here.
  EXPECT_EQ(std::string(rec.begin(), rec.end()), Frame("QERQ", 107, 0, Tx(c)));
  EXPECT_EQ(Reply(c), reply);
  EXPECT_EQ(status.LogicalError, 0);
}

TEST_F(TransactTest, OwnPipeGetsThePvrbFrameWithTheHeldReplyAsSecondPart) {
  PipeServerProcess server;
  StartEcho(&server, kOwnPipe, tmp_.root() + "/rec");
  QornLibClient c;
  MakeRequest(&c);
  // Four different bytes, so that a swapped byte order in the frame would show.
  c.SetEnvironment(0x01020304);
  const std::string held = Record("HELD", "s\x02\x01\0\0\0x");
  // The reply held before the call travels as the second part of the frame, and the new reply then
  // takes its place. The expected frame is therefore built from the local copy and not from the
  // client.
  c.SetReply(reinterpret_cast<const u8*>(held.data()), static_cast<i32>(held.size()));
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  const std::string expected = Frame("PVRB", 110, 0x01020304, Tx(c), held);
  const std::vector<char> rec = ReadWholeFile(tmp_.root() + "/rec");
  EXPECT_EQ(std::string(rec.begin(), rec.end()), expected);
  EXPECT_EQ(Reply(c), expected);  // the echo
}

// The host transports' stand-in: answers "HOST" and counts its calls.
class StandInHostRoad final : public HostRoad {
 public:
  // The reply is a bare header of 8 bytes. The fake clock moves on inside the call, so to the
  // caller the transact appears to have taken takesMs.
  i32 Transact(records::QornLibHostDescription*, QornLibClient* client, QornLibErrorBlock*,
               QornLibRequestAddress*) override {
    ++calls;
    const std::string r = Record("HOST", "");
    client->SetReply(reinterpret_cast<const u8*>(r.data()), static_cast<i32>(r.size()));
    if (clock != nullptr) clock->AdvanceMs(takesMs);
    return result;
  }
  // The host's own switch for the trace; the trace test below turns it on while the client's flags
  // are 0.
  bool TraceOn(const records::QornLibHostDescription*) override { return hostTrace; }
  int calls = 0;
  // Neither 0 nor 1, the results of the other roads, so a 7 shows that the host's result is passed
  // through unchanged.
  i32 result = 7;
  bool hostTrace = false;
  plat::test_support::FakeClock* clock = nullptr;  // moved on by takesMs in each call
  u32 takesMs = 0;
};

TEST_F(TransactTest, RoadMatrixWithoutBillboard) {
  PipeServerProcess own, def;
  StartEcho(&own, kOwnPipe);
  StartEcho(&def, kDefaultPipeName);
  StandInHostRoad hostRoad;
  // SetHostRoad hands back the road registered before, which is put back at the end because the
  // fixture does not look after it.
  HostRoad* const wired = SetHostRoad(&hostRoad);
  records::QornLibHostDescription host;
  // In flags, 1 selects the default pipe and 4 the own pipe. The own-pipe bit counts only together
  // with a name: flags 4 with an empty name and no host finds no road, while flags 4 with a name
  // goes before even a bound host. Flags 1 with a name and a host goes to the host, and without
  // the host to the named pipe.
  struct Case {
    bool address;
    u32 flags;
    const char* name;
    bool host;
    const char* road;  // reply tag, or "" for no road (result 0, logical error 4)
  } cases[] = {
      {false, 0, "", false, ""},     {false, 0, "", true, "HOST"},   {true, 0, "", false, ""},
      {true, 1, "", false, "QERQ"},  {true, 4, "", false, ""},       {true, 5, "", false, "QERQ"},
      {true, 0, kOwnPipe, false, "PVRB"}, {true, 1, kOwnPipe, false, "PVRB"},
      {true, 4, kOwnPipe, false, "PVRB"}, {true, 4, kOwnPipe, true, "PVRB"},
      {true, 1, kOwnPipe, true, "HOST"},  {true, 0, "", true, "HOST"}, {true, 1, "", true, "HOST"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("flags ") + std::to_string(k.flags) + " name '" + k.name + "' host " +
                 std::to_string(k.host) + " address " + std::to_string(k.address));
    QornLibClient c;
    MakeRequest(&c);
    if (k.host) c.SetHost(&host);
    // A value other than 0, so that the 0 checked after the call must come from Transact.
    c.SetStatus(3);
    QornLibErrorBlock status;
    QornLibRequestAddress a = Address(k.flags, k.name);
    const i32 r = Transact(&c, &status, k.address ? &a : nullptr);
    EXPECT_EQ(c.GetStatus(), 0u);
    if (!*k.road) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(status.LogicalError, QornLibErrorBlock::kNoHost);
      EXPECT_EQ(c.GetRxLength(), 0);
      EXPECT_STREQ(status.LogicalErrorText().GetText(), "No Host has been specified");
    } else {
      EXPECT_EQ(r, std::string(k.road) == "HOST" ? 7 : 1);
      EXPECT_EQ(status.LogicalError, 0);
      EXPECT_EQ(Reply(c).substr(0, 4), k.road);
    }
  }
  // Without registered host transports a bound client has no road.
  SetHostRoad(nullptr);
  QornLibClient c(&host);
  MakeRequest(&c);
  QornLibErrorBlock status;
  EXPECT_EQ(Transact(&c, &status, nullptr), 0);
  EXPECT_EQ(status.LogicalError, QornLibErrorBlock::kNoHost);
  SetHostRoad(wired);
}

// Each case sends one malformed or borderline answer to a client that already holds a reply.
// Either the new record arrives whole or the client holds "QERR"; the old "OLDR" record must not
// be left to pass for an answer.
TEST_F(TransactTest, BadRepliesGiveQerrNeverTheReplyHeldBefore) {
  // With a cap of 64 bytes, the header's 8 plus a body of 56 just fits, and a body of 57 makes 65
  // and is refused.
  SetTransportLimits({.maxReplyBytes = 64, .pipeCeilingMs = 20000});
  // In the truncated case the header states 38 bytes but only 20 are sent before the end. The case
  // with the huge length must be refused by the stated size, since only 4 bytes of body follow.
  struct Case {
    const char* what;
    std::string bytes;
    const char* mode;
    bool taken;
  } cases[] = {
      {"header with length 8", Record("TINY", ""), "reply", true},
      {"record at the cap", Record("FULL", std::string(56, 'x')), "reply", true},
      {"record over the cap", Record("HUGE", std::string(57, 'x')), "reply", false},
      {"closed without answer", "", "close", false},
      {"nothing but a partial header", "QOE", "reply", false},
      {"truncated record", Record("TRNC", std::string(30, 'x')).substr(0, 20), "reply", false},
      {"length below 8", std::string("LOW!") + Le32(7), "reply", false},
      {"huge length", std::string("BIG!") + Le32(0x7FFFFFFF) + "xxxx", "reply", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PipeServerProcess server;
    const std::string file = tmp_.root() + "/reply";
    WriteWholeFile(file, k.bytes.data(), k.bytes.size());
    ASSERT_TRUE(server.Start(tmp_.SocketFor(kOwnPipe), {"--mode", k.mode, "--reply-file", file}));
    QornLibClient c;
    MakeRequest(&c);
    const std::string old = Record("OLDR", "");
    c.SetReply(reinterpret_cast<const u8*>(old.data()), 8);
    QornLibErrorBlock status;
    QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe);
    // The result is 1 for good and bad answers alike: a pipe was used, and only the reply tells
    // how it went.
    EXPECT_EQ(Transact(&c, &status, &a), 1);
    EXPECT_EQ(Reply(c), k.taken ? k.bytes : Record("QERR", ""));
    EXPECT_EQ(status.LogicalError, 0) << "a pipe failure leaves the status block alone";
    // The cases share one pipe name, so the server is stopped and its socket file removed before
    // the next case starts a server at the same path.
    server.Stop();
    unlink(tmp_.SocketFor(kOwnPipe).c_str());
  }
}

TEST_F(TransactTest, ServerAnswersByTagAndAnIncompleteRequestIsNeverSent) {
  PipeServerProcess server;
  const std::string bucket = Record("BKRP", "E\x02\x09\0\0\0");
  WriteWholeFile(tmp_.root() + "/bucket", bucket.data(), bucket.size());
  const std::string rec = tmp_.root() + "/rec";
  // Requests tagged BUCK get the bucket file; for other tags the mode applies, which is to close
  // without an answer.
  ASSERT_TRUE(server.Start(tmp_.SocketFor(kOwnPipe),
                           {"--mode", "close", "--answer", "BUCK=" + tmp_.root() + "/bucket", "--record", rec}));
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe);
  QornLibClient c;
  MakeRequest(&c, "BUCK");
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_EQ(Reply(c), bucket);
  QornLibClient d;
  MakeRequest(&d, "DATS");
  EXPECT_EQ(Transact(&d, nullptr, &a), 1);
  EXPECT_TRUE(IsQerrReply(&d)) << "other tags: the server closes without answer";
  // The size before the incomplete request; an equal size after it shows that no byte of that
  // request reached the server.
  const size_t recorded = ReadWholeFile(rec).size();

  // A record the writers could not finish (a field no reader could decode) stays in the process.
  QornLibClient bad;
  // The tag is the one the server would answer, so a "QERR" here cannot come from the server
  // turning the request away.
  MakeRequest(&bad, "BUCK");
  bad.AddField(9, 0x01, "x", 1);
  ASSERT_NE(bad.GetWriteFault(), 0u);
  EXPECT_EQ(Transact(&bad, nullptr, &a), 1);
  EXPECT_TRUE(IsQerrReply(&bad));
  EXPECT_EQ(g_lastFlow.load(), kFlowIncompleteRequest);
  EXPECT_EQ(ReadWholeFile(rec).size(), recorded);
}

TEST_F(TransactTest, ASilentServerEndsAtTheAddressTimeOut) {
  PipeServerProcess server;
  ASSERT_TRUE(server.Start(tmp_.SocketFor(kOwnPipe), {"--mode", "silent"}));
  QornLibClient c;
  MakeRequest(&c);
  // The address's 200 ms must end the wait, as this server accepts the request and stays quiet.
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe, 200);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_TRUE(IsQerrReply(&c));
  // Without a time-out of its own, the transports' ceiling ends the wait.
  SetTransportLimits({.maxReplyBytes = 1024, .pipeCeilingMs = 200});
  // A time-out of 0 sets no limit of its own, so the ceiling of 200 ms applies. Without that
  // ceiling the call would have nothing to end it.
  QornLibRequestAddress b = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe, 0);
  EXPECT_EQ(Transact(&c, nullptr, &b), 1);
  EXPECT_TRUE(IsQerrReply(&c));
}

TEST_F(TransactTest, AServerKilledMidRequestGivesQerrAndItsStaleSocketGivesQerrAtOnce) {
  PipeServerProcess server;
  const std::string rec = tmp_.root() + "/rec";
  ASSERT_TRUE(server.Start(tmp_.SocketFor(kOwnPipe), {"--mode", "silent", "--record", rec}));
  std::thread killer([&] {
    // The server has the frame once it recorded it: then it dies without answering.
    plat::test_support::PollUntil([&] { return !ReadWholeFile(rec).empty(); }, std::chrono::seconds(60),
                                  std::chrono::milliseconds(10));
    // SIGKILL cannot be handled, so the server has no chance to answer or to remove its socket
    // file; the second half of the test needs that file.
    server.Signal(SIGKILL);
  });
  QornLibClient c;
  MakeRequest(&c);
  // Thirty seconds, so that the broken connection should end the call and not the time-out.
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe, 30000);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  // The thread uses the server object, so it is joined before the test touches the server again.
  killer.join();
  EXPECT_TRUE(IsQerrReply(&c));
  server.Stop();

  std::atomic<int> sleeps{0};
  // Counts the pauses the product takes while this clock is in place, to prove that the second
  // call does not go into the retry loop for busy servers.
  plat::test_support::RealTimeClock counted([&](u32) { ++sleeps; });
  struct stat st{};
  ASSERT_EQ(lstat(tmp_.SocketFor(kOwnPipe).c_str(), &st), 0) << "the socket file stays behind";
  // Clears the "QERR" of the first call, so that the one checked next must come from the second.
  c.SetReply(nullptr, 0);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_TRUE(IsQerrReply(&c));
  EXPECT_EQ(g_lastFlow.load(), kFlowPipeNoServer);
  EXPECT_EQ(sleeps.load(), 0) << "no listener is no reason to retry";
}

// The data server serves a pipe name besides its port: one frame per connection, answered with its
// answer for the embedded request's tag.
TEST_F(TransactTest, DataServerOnAPipeAnswersEachFrameByTheRequestTag) {
  DataServerProcess server;
  const std::string dats = Record("DREP", std::string("E\x01") + Le32(11));
  const std::string other = Record("OREP", "");
  // "--answer" binds one file to the tag DATS, and "--reply" names the answer for the other tags,
  // as the BUCK request further down shows.
  ASSERT_TRUE(server.Start({"--runtime-folder", tmp_.root(), "--pipe", kOwnPipe, "--answer",
                            "DATS=" + server.WriteFile("dats", {dats.begin(), dats.end()}), "--reply",
                            server.WriteFile("other", {other.begin(), other.end()})}));
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe);
  QornLibClient c;
  MakeRequest(&c, "DATS");
  c.SetEnvironment(0x0a0b0c0d);
  const std::string held = Record("HELD", "s\x02\x01\0\0\0x");
  c.SetReply(reinterpret_cast<const u8*>(held.data()), static_cast<i32>(held.size()));
  // The server logs the raw bytes and the extracted request separately. The log must equal this
  // frame including the held part, the request file only the transmit buffer.
  const std::string frame = Frame("PVRB", 110, 0x0a0b0c0d, Tx(c), held);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_EQ(Reply(c), dats);
  const std::vector<unsigned char> log = server.Bytes("log");
  EXPECT_EQ(std::string(log.begin(), log.end()), frame) << "the frame whole, nothing more";
  const std::vector<unsigned char> requests = server.Bytes("requests");
  EXPECT_EQ(std::string(requests.begin(), requests.end()), Tx(c)) << "only the embedded request is handled";

  QornLibClient d;
  MakeRequest(&d, "BUCK");
  EXPECT_EQ(Transact(&d, nullptr, &a), 1);
  EXPECT_EQ(Reply(d), other);
  // One report per tag: neither request was sent twice.
  EXPECT_EQ(server.Count("pipe request DATS"), 1);
  EXPECT_EQ(server.Count("pipe request BUCK"), 1);
}

TEST_F(TransactTest, DataServerKilledMidPipeRequestGivesQerr) {
  DataServerProcess server;
  ASSERT_TRUE(server.Start({"--runtime-folder", tmp_.root(), "--pipe", kOwnPipe, "--mode", "silent"}));
  // The kill waits for the server's report, so it falls between the arrival of the request and an
  // answer that never comes. The join below must come before Running(), since this thread stops
  // the same server.
  std::thread killer([&] {
    // The server has the request once it reports it: then it dies without answering.
    if (server.WaitFor("pipe request DATS")) server.Stop(SIGKILL);
  });
  QornLibClient c;
  MakeRequest(&c, "DATS");
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe, 30000);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  killer.join();
  EXPECT_FALSE(server.Running()) << "the server was killed, not timed out";
  EXPECT_TRUE(IsQerrReply(&c));
}

// Two runs against a server whose backlog is full. The first uses up the attempts and ends in
// "QERR"; in the second the backlog is freed during the wait, and the same request must then go
// through.
TEST_F(TransactTest, ABusyServerIsRetriedEveryTenMillisecondsUpTo502Attempts) {
  PipeServerProcess server;
  ASSERT_TRUE(server.Start(tmp_.SocketFor(kOwnPipe), {"--busy"}));
  std::atomic<int> busy_sleeps{0};
  QornLibClient c;
  MakeRequest(&c);
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe);
  {
    // The hook runs at each pause the product asks for, which gives both the length and the number
    // of the pauses.
    plat::test_support::RealTimeClock counted([&](u32 ms) {
      EXPECT_EQ(ms, kPipeBusyPauseMs);
      ++busy_sleeps;
    });
    EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  }
  EXPECT_TRUE(IsQerrReply(&c));
  EXPECT_EQ(g_lastFlow.load(), kFlowPipeBusy);
  // Pauses lie between attempts and none follows the last: 502 attempts make 501 pauses.
  EXPECT_EQ(busy_sleeps.load(), kPipeConnectAttempts - 1);

  // The backlog frees up after the third pause: the request then goes through.
  busy_sleeps = 0;
  const pid_t busy_server = server.pid();
  {
    plat::test_support::RealTimeClock freed_on_the_third([&](u32) {
      // SIGUSR1 tells the server to free its backlog. From the third pause on the hook itself
      // waits 10 ms, which gives the server process time to act on the signal before the attempts
      // run out.
      if (++busy_sleeps == 3) kill(busy_server, SIGUSR1);
      if (busy_sleeps >= 3) plat::test_support::StandInForProductSleep(std::chrono::milliseconds(10));
    });
    EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  }
  EXPECT_EQ(Reply(c).substr(0, 4), "PVRB");
  // At least 3, because the signal is sent only at the third pause. The exact number depends on
  // how soon the server reacts, so only the upper limit is checked besides.
  EXPECT_GE(busy_sleeps.load(), 3);
  EXPECT_LT(busy_sleeps.load(), kPipeConnectAttempts);
}

TEST_F(TransactTest, UntrustedFoldersAndNamesThatAreNoPipesGiveQerr) {
  PipeServerProcess server;
  const std::string rec = tmp_.root() + "/rec";
  StartEcho(&server, kOwnPipe, rec);
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe);
  QornLibClient c;
  MakeRequest(&c);

  // The pipe folder must be closed to group and others: 0755 is refused although the server behind
  // it is the right one, and 0700 is accepted again.
  ASSERT_EQ(chmod(tmp_.pipeFolder().c_str(), 0755), 0);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_TRUE(IsQerrReply(&c)) << "a folder others can read";
  EXPECT_EQ(g_lastFlow.load(), kFlowPipeFolderUntrusted);
  ASSERT_EQ(chmod(tmp_.pipeFolder().c_str(), 0700), 0);

  // The runtime folder's pipe folder as a link to the real one.
  const std::string real = tmp_.root() + "/real";
  // The real folder keeps its owner, its mode and the running server; only the path to it becomes
  // a link, so the refusal can have no other cause.
  ASSERT_EQ(rename(tmp_.pipeFolder().c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), tmp_.pipeFolder().c_str()), 0);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_TRUE(IsQerrReply(&c)) << "a link";
  EXPECT_EQ(g_lastFlow.exchange(0), kFlowPipeFolderUntrusted);
  // The link goes first, since a folder cannot be renamed onto a link.
  unlink(tmp_.pipeFolder().c_str());
  ASSERT_EQ(rename(real.c_str(), tmp_.pipeFolder().c_str()), 0);

  // A file path where a pipe name belongs: the file is left as it is.
  const std::string file = tmp_.root() + "/plain.txt";
  WriteWholeFile(file, "data", 4);
  // An ordinary path without the pipe prefix. It must be refused by its form, before anything
  // tries to open or connect to it.
  QornLibRequestAddress f = Address(QornLibRequestAddress::kOwnPipe, file.c_str());
  EXPECT_EQ(Transact(&c, nullptr, &f), 1);
  EXPECT_TRUE(IsQerrReply(&c));
  EXPECT_EQ(ReadWholeFile(file).size(), 4u);
  EXPECT_EQ(g_lastFlow.load(), kFlowPipeNameRefused);

  EXPECT_TRUE(ReadWholeFile(rec).empty()) << "the server never saw a frame";
  // With the folder sound again the same pipe answers.
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_EQ(Reply(c).substr(0, 4), "PVRB");
}

// The pipe folder is checked again whenever it changed after an exchange that went through it: made
// open to others, put behind a link, or its runtime folder opened up.
TEST_F(TransactTest, AFolderChangedAfterAnExchangeIsCheckedAgain) {
  PipeServerProcess server;
  StartEcho(&server, kOwnPipe, tmp_.root() + "/rec");
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe);
  QornLibClient c;
  const std::string pipes = tmp_.pipeFolder();
  // The runtime folder is the parent of the pipe folder: the path up to its last slash.
  const std::string runtime = pipes.substr(0, pipes.rfind('/'));
  const std::string real = tmp_.root() + "/real";
  // Each change comes with the step that takes it back, so the next round starts from a sound
  // folder. The steps are lambdas returning void, which the ASSERT macros need; a failed ASSERT
  // leaves only the lambda.
  struct Change {
    const char* what;
    std::function<void()> make, undo;
  } changes[] = {
      {"a folder others can read", [&] { ASSERT_EQ(chmod(pipes.c_str(), 0755), 0); },
       [&] { ASSERT_EQ(chmod(pipes.c_str(), 0700), 0); }},
      {"a link to the folder",
       [&] {
         ASSERT_EQ(rename(pipes.c_str(), real.c_str()), 0);
         ASSERT_EQ(symlink(real.c_str(), pipes.c_str()), 0);
       },
       [&] {
         ASSERT_EQ(unlink(pipes.c_str()), 0);
         ASSERT_EQ(rename(real.c_str(), pipes.c_str()), 0);
       }},
      {"a runtime folder others can read", [&] { ASSERT_EQ(chmod(runtime.c_str(), 0755), 0); },
       [&] { ASSERT_EQ(chmod(runtime.c_str(), 0700), 0); }},
  };
  // Each round first makes an exchange that succeeds, so the folder has been accepted once, and
  // then changes it. A check done only on first use would let the second exchange through.
  for (const Change& change : changes) {
    MakeRequest(&c);
    EXPECT_EQ(Transact(&c, nullptr, &a), 1);
    EXPECT_EQ(Reply(c).substr(0, 4), "PVRB") << "before " << change.what;
    change.make();
    // Cleared after the good exchange, so that the flow point checked below belongs to the refused
    // one.
    g_lastFlow = 0;
    MakeRequest(&c);
    EXPECT_EQ(Transact(&c, nullptr, &a), 1);
    EXPECT_TRUE(IsQerrReply(&c)) << change.what;
    EXPECT_EQ(g_lastFlow.exchange(0), kFlowPipeFolderUntrusted) << change.what;
    change.undo();
  }
  // Shows that the last undo, too, leads back to a working pipe.
  MakeRequest(&c);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_EQ(Reply(c).substr(0, 4), "PVRB");
}

// A pipe folder removed while a client held it open, and made anew with a new server in it: the next
// exchange finds the new server, and with the folder gone again it says so.
TEST_F(TransactTest, APipeFolderMadeAnewIsFoundWithItsNewServer) {
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe);
  QornLibClient c;
  const std::string pipes = tmp_.pipeFolder();
  {
    // The block ends the server's life before the rmdir below, which succeeds only on an empty
    // folder.
    PipeServerProcess first;
    StartEcho(&first, kOwnPipe);
    MakeRequest(&c);
    EXPECT_EQ(Transact(&c, nullptr, &a), 1);
    EXPECT_EQ(Reply(c).substr(0, 4), "PVRB");
  }
  // The path stays the same but the folder behind it is a new one; a handle kept from the first
  // exchange would still lead to the removed folder.
  ASSERT_EQ(rmdir(pipes.c_str()), 0);
  ASSERT_EQ(mkdir(pipes.c_str(), 0700), 0);
  {
    PipeServerProcess second;
    StartEcho(&second, kOwnPipe);
    MakeRequest(&c);
    EXPECT_EQ(Transact(&c, nullptr, &a), 1);
    EXPECT_EQ(Reply(c).substr(0, 4), "PVRB") << "the server in the new folder";
  }
  ASSERT_EQ(rmdir(pipes.c_str()), 0);
  // The good exchange before this may have left a flow point, so it is cleared before the one that
  // must fail.
  g_lastFlow = 0;
  MakeRequest(&c);
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_TRUE(IsQerrReply(&c));
  EXPECT_EQ(g_lastFlow.load(), kFlowPipeFolderUntrusted) << "no folder";
}

TEST_F(TransactTest, NoPipeFolderOrNoSocketGivesQerr) {
  QornLibClient c;
  MakeRequest(&c);
  QornLibErrorBlock status;
  // First the folder exists but has no socket for the default pipe, then the folder itself is
  // gone. Both count as a road taken: result 1, a "QERR" reply and no logical error.
  QornLibRequestAddress a = Address(QornLibRequestAddress::kDefaultPipe, "");
  EXPECT_EQ(Transact(&c, &status, &a), 1);
  EXPECT_TRUE(IsQerrReply(&c));
  ASSERT_EQ(rmdir(tmp_.pipeFolder().c_str()), 0);
  EXPECT_EQ(Transact(&c, &status, &a), 1);
  EXPECT_TRUE(IsQerrReply(&c));
  EXPECT_EQ(status.LogicalError, 0);
}

TEST_F(TransactTest, AServerOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string path = tmp_.SocketFor(kOwnPipe);
  // Carries one byte from the child once it listens, so the parent does not try to connect too
  // early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so it does not run the destructors and exit handlers it
  // copied from the test process.
  if (child == 0) {
    // The listener's credentials are taken when it listens: bind as root, listen as nobody.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    // The group ids go first: once the user ids are dropped, the process may no longer change its
    // groups.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    if (listen(s, 4) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    // Keeps the listening socket open until the parent kills the child.
    pause();
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that fails early causes an end of
  // file: read returns 0 and listening stays false without the full wait of 10 seconds.
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  const bool listening = poll(&p, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (listening) {
    QornLibClient c;
    MakeRequest(&c);
    QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe, kOwnPipe);
    EXPECT_EQ(Transact(&c, nullptr, &a), 1);
    EXPECT_TRUE(IsQerrReply(&c));
    EXPECT_EQ(g_lastFlow.load(), kFlowPipeUntrustedPeer);
  }
  // The child is killed and reaped before the ASSERT, which would leave the test at once and the
  // child running.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(listening);
}

// ---- Host road trace ----

TEST_F(TransactTest, HostRoadTraceShowsTheRequestAndReplyAndTicksOnlyWhenTheyAdvanced) {
  SetClientTraceFolder(tmp_.root());
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 14;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 50;
  local.tm_isdst = -1;
  plat::test_support::FakeClock clock(plat::WallTime{static_cast<i64>(mktime(&local)), 0});
  StandInHostRoad road;
  road.clock = &clock;
  HostRoad* const wired = SetHostRoad(&road);
  records::QornLibHostDescription host;
  QornLibClient c(&host);
  MakeRequest(&c);

  EXPECT_EQ(Transact(&c, nullptr, nullptr), 7);
  EXPECT_EQ(road.calls, 1);
  EXPECT_TRUE(ReadWholeFile(tmp_.root() + "/qornclienttrace.txt").empty()) << "no trace flag set";

  c.SetTraceFlags(1);
  EXPECT_EQ(Transact(&c, nullptr, nullptr), 7);
  road.hostTrace = true;
  c.SetTraceFlags(0);
  // Only this call takes time. The one before it began and ended on the same tick, so its entry
  // has no line of elapsed ticks.
  road.takesMs = 4;
  EXPECT_EQ(Transact(&c, nullptr, nullptr), 7);
  // Closing writes out what the stream still buffers; the file is read only after that.
  CloseClientTrace();

  char addr[40];
  snprintf(addr, sizeof addr, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(c.GetTxBuffer()));
  const std::vector<char> bytes = ReadWholeFile(tmp_.root() + "/qornclienttrace.txt");
  const std::string text(bytes.begin(), bytes.end());
  // Found at position 0, so the file begins with this entry and the call made with the trace off
  // left nothing before it.
  const std::string sending = "\nTime:23:59:50 \nClient Sending\n\nDump Addr=" + std::string(addr) +
                              " Len=" + std::to_string(c.GetTxLength()) + "\n" + addr + " ";
  EXPECT_EQ(text.find(sending), 0u) << text;
  EXPECT_NE(text.find("\nTime:23:59:50 \nClient Receiving\n\nDump Addr="), std::string::npos);
  EXPECT_NE(text.find(" Len=8\n"), std::string::npos);
  EXPECT_NE(text.find("HOST....\n"), std::string::npos);
  // Two entries, and the ticks only on the second, where they advanced (1004 - 1000 + 1).
  EXPECT_EQ(text.find("Elapsed Ticks: 5\n"), text.rfind("Elapsed Ticks"));
  EXPECT_NE(text.find("Elapsed Ticks: 5\n"), std::string::npos);
  size_t entries = 0;
  for (size_t at = 0; (at = text.find("Client Sending", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, 2u);

  SetHostRoad(wired);
  SetClientTraceFolder("");
}

// ---- Exchange road ----

class StandInRequest final : public ExchangeRequest {
 public:
  void BindClient(QornLibClient* c) override { bound = c; }
  void SetEnvironment(u32 e) override { environment = e; }
  QornLibClient* Buffer() override { return &buffer; }
  void SetDeadline(time_t utc) override {
    hasDeadline = true;
    deadline = utc;
  }
  void SetQueueWord(uintptr_t w) override { queue = w; }
  // Copies the name and the request's bytes at the moment of execution, so the test sees what the
  // exchange would have been given even if the buffer changes later.
  void Execute(const char* n) override {
    name = n;
    executed = true;
    sent = Tx(buffer);
  }
  // Counts as present only when a test has written a record into multi.
  QornLibClient* MultiPartReply() override { return multi.GetTxLength() ? &multi : nullptr; }
  // The range points into located, which lives as long as this object, so the reply must be taken
  // over before the object goes.
  records::ByteRange LocatedReply() override {
    return records::ByteRange(reinterpret_cast<const u8*>(located.data()), located.size());
  }
  // Hands over ownership once: the pointer is cleared, and a second call gives null.
  QornLibClient* TakeOwnedReply() override {
    QornLibClient* o = owned;
    owned = nullptr;
    return o;
  }
  // Counted and not just flagged, so that a request given back twice would be noticed as well.
  void Release() override { ++released; }

  QornLibClient* bound = nullptr;
  u32 environment = 0;
  QornLibClient buffer;
  bool hasDeadline = false;
  time_t deadline = 0;
  uintptr_t queue = 0;
  std::string name;
  bool executed = false;
  std::string sent;
  QornLibClient multi;
  std::string located;
  QornLibClient* owned = nullptr;
  int released = 0;
};

// Lends out the same request object each time, which lets a test inspect it after the call. With
// give set to false it plays an exchange that has no request object left.
class StandInExchange final : public ExchangeRoad {
 public:
  ExchangeRequest* Acquire(lw::exchange::QueryExchangeBillboard* b) override {
    billboard = b;
    return give ? &request : nullptr;
  }
  lw::exchange::QueryExchangeBillboard* billboard = nullptr;
  bool give = true;
  StandInRequest request;
};

int g_billboardWord;
lw::exchange::QueryExchangeBillboard* FakeBillboard() {
  return reinterpret_cast<lw::exchange::QueryExchangeBillboard*>(&g_billboardWord);
}

TEST_F(TransactTest, ExchangeRoadCarriesTheRequestAndInstallsTheReply) {
  StandInExchange exchange;
  SetExchangeRoad(&exchange);
  // The real clock but for a calendar that stands still.
  class FixedCalendar final : public plat::SystemClock {
   public:
    // A fixed number of seconds makes the deadline exact: 1500 ms are rounded to 2 seconds, so
    // 1700000002 is expected below.
    plat::WallTime WallNow() override { return plat::WallTime{1700000000, 0}; }
  } calendar;
  plat::ScopedClockOverride fixed(calendar);
  exchange.request.located = Record("BKRP", "E\x01\x05\0\0\0");
  // The client takes this object over during the call, as the GetOwnedReply check shows, so the
  // test does not delete it.
  exchange.request.owned = new QornLibClient;
  QornLibClient* owned = exchange.request.owned;

  QornLibClient c;
  c.StartRecord("BUCK");
  c.AddCString(3, "bucket-name");
  c.SetEnvironment(9);
  // Bound by hand, so the slot table is not needed to find the exchange.
  BindBillboard(c, FakeBillboard());
  // Both pipe flags are set, yet neither may win: the own pipe needs a name, and the default pipe
  // is looked at only when there is no billboard.
  QornLibRequestAddress a = Address(QornLibRequestAddress::kOwnPipe | 1, "", 1500);
  a.exchangeTask = 77;
  QornLibErrorBlock status;
  EXPECT_EQ(Transact(&c, &status, &a), 1);
  StandInRequest& r = exchange.request;
  EXPECT_EQ(exchange.billboard, FakeBillboard());
  EXPECT_EQ(r.bound, &c);
  EXPECT_EQ(r.environment, 9u);
  EXPECT_EQ(r.sent, Tx(c));
  EXPECT_EQ(r.buffer.GetTxRecordLength(), c.GetTxLength());
  EXPECT_TRUE(r.hasDeadline);
  EXPECT_EQ(r.deadline, 1700000002);
  EXPECT_EQ(r.queue, 77u);
  EXPECT_EQ(r.name, "bucket-name");
  EXPECT_EQ(Reply(c), r.located);
  EXPECT_EQ(c.GetOwnedReply(), owned);
  // One release for one acquire; the incomplete request further down must be given back just the
  // same.
  EXPECT_EQ(r.released, 1);

  // A multi-part reply wins over the located one; no address: no deadline, no queue word.
  StandInExchange second;
  SetExchangeRoad(&second);
  StandInRequest& m = second.request;
  m.multi.StartRecord("ARAY");
  m.multi.AddLong(2, 0);
  m.located = Record("LOCR", "");
  QornLibClient d;
  // This tag selects no name field, hence the empty name expected below.
  d.StartRecord("OTHR");
  BindBillboard(d, FakeBillboard());
  EXPECT_EQ(Transact(&d, nullptr, nullptr), 1);
  EXPECT_EQ(Reply(d), Tx(m.multi));
  EXPECT_FALSE(m.hasDeadline);
  EXPECT_EQ(m.name, "");
  EXPECT_EQ(m.released, 1);
  // An incomplete request is not executed; the request object goes back.
  StandInExchange third;
  SetExchangeRoad(&third);
  QornLibClient bad;
  bad.StartRecord("BUCK");
  bad.AddField(9, 0x01, "x", 1);
  BindBillboard(bad, FakeBillboard());
  EXPECT_EQ(Transact(&bad, nullptr, nullptr), 1);
  EXPECT_TRUE(IsQerrReply(&bad));
  EXPECT_FALSE(third.request.executed);
  EXPECT_EQ(third.request.released, 1);
  // Applies to the third exchange, which is still the registered one.
  third.give = false;

  // No request object: result 0 and logical error 4, although the address names a pipe.
  QornLibRequestAddress p = Address(1, kOwnPipe);
  // Client d still has its billboard, so the call stays on the exchange road and fails there
  // instead of falling back to the named pipe.
  EXPECT_EQ(Transact(&d, &status, &p), 0);
  EXPECT_EQ(status.LogicalError, QornLibErrorBlock::kNoHost);
  // Without registered request objects the same.
  SetExchangeRoad(nullptr);
  // Clears the error of the call before, so the next check sees only what this call sets.
  status.Reset();
  EXPECT_EQ(Transact(&d, &status, &p), 0);
  EXPECT_EQ(status.LogicalError, QornLibErrorBlock::kNoHost);
}

TEST_F(TransactTest, ABillboardPublishedLaterIsFoundThroughTheSlotTable) {
  PipeServerProcess server;
  StartEcho(&server, kDefaultPipeName);
  StandInExchange exchange;
  exchange.request.located = Record("EXCH", "");
  SetExchangeRoad(&exchange);
  QornLibClient c;
  MakeRequest(&c);
  QornLibRequestAddress a = Address(QornLibRequestAddress::kDefaultPipe, "");
  // The exchange is registered but no billboard is published, so the request goes to the default
  // pipe, whose echo returns the "QERQ" frame.
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_EQ(Reply(c).substr(0, 4), "QERQ");
  EXPECT_EQ(BillboardOf(c), nullptr);

  foundation::JovpIndex::SetSlot(foundation::JovpIndex::kSlotBillboard, reinterpret_cast<uintptr_t>(FakeBillboard()));
  EXPECT_EQ(Transact(&c, nullptr, &a), 1);
  EXPECT_EQ(Reply(c), Record("EXCH", ""));
  EXPECT_EQ(BillboardOf(c), FakeBillboard()) << "remembered in the client";
  // Slot and road are process-wide. A billboard left in the slot would send the clients of later
  // tests to the exchange, and the road points to a local object of this test.
  foundation::JovpIndex::SetSlot(foundation::JovpIndex::kSlotBillboard, 0);
  SetExchangeRoad(nullptr);
}

TEST(ExchangeRoadTest, DeadlinesCarryThroughDaysMonthsAndYears) {
  // Milliseconds are rounded to the nearest second but never below 1: 499 gives 1, 1499 gives 1
  // and 1500 gives 2. The largest i32 gives 2147484, where adding 500 in 32 bits would overflow.
  // Zero and negative values give no deadline at all.
  struct Case {
    i32 timeoutMs;
    bool has;
    i64 seconds;
  } cases[] = {{1, true, 1}, {499, true, 1}, {1499, true, 1}, {1500, true, 2}, {2147483647, true, 2147484},
               {0, false, 0}, {-5, false, 0}};
  for (const Case& k : cases) {
    time_t d = 0;
    EXPECT_EQ(ExchangeDeadline(1000, k.timeoutMs, &d), k.has) << k.timeoutMs;
    if (k.has) {
      EXPECT_EQ(d, 1000 + k.seconds) << k.timeoutMs;
    }
  }
  struct Date {
    int y, mo, d, h, mi, s;
  };
  // Thirty seconds from 23:59:50 end at 00:00:20 of the next day, across the end of a day, a
  // month, a leap February and a year.
  struct Carry {
    Date from, to;
  } carries[] = {
      {{2024, 3, 14, 23, 59, 50}, {2024, 3, 15, 0, 0, 20}},
      {{2024, 1, 31, 23, 59, 50}, {2024, 2, 1, 0, 0, 20}},
      {{2024, 2, 29, 23, 59, 50}, {2024, 3, 1, 0, 0, 20}},
      {{2023, 12, 31, 23, 59, 50}, {2024, 1, 1, 0, 0, 20}},
  };
  for (const Carry& k : carries) {
    struct tm t{};
    // struct tm counts years from 1900 and months from 0, so both are shifted here and shifted
    // back in the checks.
    t.tm_year = k.from.y - 1900;
    t.tm_mon = k.from.mo - 1;
    t.tm_mday = k.from.d;
    t.tm_hour = k.from.h;
    t.tm_min = k.from.mi;
    t.tm_sec = k.from.s;
    time_t d = 0;
    // timegm and gmtime_r both work in UTC, so the machine's time zone and daylight saving play no
    // part.
    ASSERT_TRUE(ExchangeDeadline(timegm(&t), 30000, &d));
    struct tm out{};
    gmtime_r(&d, &out);
    EXPECT_EQ(out.tm_year + 1900, k.to.y);
    EXPECT_EQ(out.tm_mon + 1, k.to.mo);
    EXPECT_EQ(out.tm_mday, k.to.d);
    EXPECT_EQ(out.tm_hour * 3600 + out.tm_min * 60 + out.tm_sec, k.to.h * 3600 + k.to.mi * 60 + k.to.s);
  }
}

TEST(ExchangeRoadTest, RequestNamesComeFromTheFieldTheTagChooses) {
  const std::string longName(120, 'n');
  // The tag chooses the field: 3 for BUCK, 19 for PINB and PIND, 110 for CHPQ. A BUCK request with
  // only field 19, or a DATS request with field 3, has no name. The name of 120 characters is cut
  // to kExchangeNameMax.
  struct Case {
    const char* tag;
    u32 field;
    std::string text;
    std::string name;
  } cases[] = {
      {"BUCK", 3, "bucket", "bucket"},   {"PINB", 19, "pin-b", "pin-b"}, {"PIND", 19, "pin-d", "pin-d"},
      {"CHPQ", 110, "chpq", "chpq"},     {"BUCK", 19, "wrong", ""},      {"DATS", 3, "other", ""},
      {"BUCK", 3, longName, longName.substr(0, kExchangeNameMax)},
  };
  for (const Case& k : cases) {
    QornLibClient c;
    c.StartRecord(k.tag);
    c.AddCString(k.field, k.text.c_str());
    // A reply held from before is not the request's name.
    const std::string held = Record("HELD", "");
    c.SetReply(reinterpret_cast<const u8*>(held.data()), 8);
    // One byte more than the longest name, for the closing zero.
    char name[kExchangeNameMax + 1];
    ExchangeRequestName(&c, name);
    EXPECT_EQ(std::string(name), k.name) << k.tag << " " << k.field;
  }
  QornLibClient numeric;
  numeric.StartRecord("BUCK");
  // A number in the name field is turned into its decimal text.
  numeric.AddLong(3, 1234);
  char name[kExchangeNameMax + 1];
  ExchangeRequestName(&numeric, name);
  EXPECT_STREQ(name, "1234");
  // A client with no record at all. The buffer still holds "1234" from the call before, so the
  // empty result shows that the name is written in this case too.
  QornLibClient empty;
  ExchangeRequestName(&empty, name);
  EXPECT_STREQ(name, "");
}

}  // namespace
}  // namespace lw::transport
