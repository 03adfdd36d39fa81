// The TCP road against the qorn-data-server fixture: handshake bytes, kept connections (and a login or
// server change, after which the next request connects and logs in afresh), reply tags,
// failures (refused, silent, dropping, killed, dripping, non-protocol answers) and secrecy of the trace.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/client_trace.h"
#include "transport/client_transact.h"
#include "transport/host_transport.h"
#include "transport/pipe_reply.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"
#include "transport/base/transport_flow.h"
#include "transport/base/transport_limits.h"
#include "transport/testing/transport_test_wiring.h"

using namespace lw::transport;
using lw::records::QornLibClient;
using lw::records::QornLibErrorBlock;
using lw::records::QornLibRequestAddress;
using lw::transport::testing::DataServerProcess;

namespace {

std::vector<unsigned char> Record(const char* tag, void (*fill)(QornLibClient*) = nullptr) {
  QornLibClient c;
  c.StartRecord(tag);
  if (fill) fill(&c);
  return std::vector<unsigned char>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

std::vector<unsigned char> Raw(const char* tag, unsigned length, std::vector<unsigned char> body = {}) {
  std::vector<unsigned char> r(tag, tag + 4);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<unsigned char>(length >> (8 * i)));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

std::vector<unsigned char> Cat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool Contains(const std::vector<unsigned char>& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A host off the directory for one test, deleted with it.
struct TestHost {
  explicit TestHost(const std::string& spec) : host(QornLibHost::Create(spec.c_str(), 0, nullptr)) {}
  ~TestHost() { host->Delete(); }
  QornLibHost* host;
};

struct Outcome {
  int result;
  unsigned status;
  int logical;
};

Outcome Ask(QornLibHost* host, QornLibClient* c, const char* tag, QornLibErrorBlock* status = nullptr,
            QornLibRequestAddress* address = nullptr) {
  c->Clear();
  c->StartRecord(tag);
  c->AddLong(1, 42);
  c->SetHost(host);
  QornLibErrorBlock own;
  QornLibErrorBlock* s = status ? status : &own;
  int r = Transact(c, s, address);
  return {r, c->GetStatus(), s->LogicalError};
}

class HostTcp : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetTransportLimits(); }
  void TearDown() override { SetTransportLimits(saved_); }
  TransportLimits saved_;
};

TEST_F(HostTcp, HandshakeLevel2AndKeptConnection) {
  DataServerProcess server;
  ASSERT_TRUE(server.Start({}));
  TestHost h("host(" + server.Spec().substr(0) + ")");
  h.host->SetLoginText1("first");
  h.host->SetLoginText2("second");
  QornLibClient c;
  Outcome o = Ask(h.host, &c, "QRY1");
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(c.GetEndOfData(), 1u);  // a bare "QEOF": empty reply, end of data
  EXPECT_EQ(c.GetRxLength(), 0);
  EXPECT_EQ(h.host->GetLevel(), 2);
  EXPECT_EQ(Ask(h.host, &c, "QRY2").result, 1);
  ASSERT_TRUE(server.WaitFor("request QRY2"));
  EXPECT_EQ(server.Count("probe"), 1);
  EXPECT_EQ(server.Count("hello 2"), 1);  // one hello for two requests
  EXPECT_EQ(server.Count("login"), 1);

  // Probe, hello, then the login with its fields in order: 1, 5, 7 (pid), 8 (level 2).
  std::vector<unsigned char> log = server.Bytes("log");
  QornLibClient login;
  login.StartRecord("LGIN");
  login.AddCString(1, "first");
  login.AddCString(5, "second");
  login.AddLong(7, static_cast<u32>(getpid()));
  login.AddLong(8, 2);
  std::vector<unsigned char> expect = Cat({{'Q', 'O', 'R', '?', 'Q', 'O', 'R', 'N'},
                                           {login.GetTxBuffer(), login.GetTxBuffer() + login.GetTxLength()}});
  ASSERT_GE(log.size(), expect.size());
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), log.begin()));
}

TEST_F(HostTcp, Level3HelloAndKeyedLogin) {
  DataServerProcess server;
  const unsigned char key[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(server.Start({"--level", "3", "--key", "0102030405060708090a0b0c"}));
  TestHost h(server.Spec());
  QornLibAuthoriseRequest auth;
  auth.SetUserName("user");
  auth.SetPassword("s3cret-pass");
  u8 value[32];
  for (int i = 0; i < 32; ++i) value[i] = static_cast<u8>(0xA0 + i);
  auth.SetAuthoriseValue(value);
  auth.SetScrambleKey(1, key, sizeof key, 1);
  h.host->SetAuthorise(&auth);
  h.host->SetFlags(QornLibHost::kFlagTrace);
  std::string dir = server.dir();
  SetClientTraceFolder(dir);

  QornLibClient c;
  Outcome o = Ask(h.host, &c, "QRY3");
  EXPECT_EQ(o.result, 1);
  // The caller's record is not scrambled: a resend scrambles it afresh.
  EXPECT_EQ(std::memcmp(c.GetTxBuffer(), "QRY3", 4), 0);
  EXPECT_EQ(Ask(h.host, &c, "QRY4").result, 1);
  ASSERT_TRUE(server.WaitFor("request QRY4"));
  EXPECT_EQ(server.Count("prelogin"), 1);
  EXPECT_EQ(server.Count("login"), 1);
  EXPECT_EQ(server.Count("request QRY3"), 1);
  std::vector<unsigned char> log = server.Bytes("log");
  const unsigned char hello3[] = {'Q', 'O', 'R', 'C', 1, 0, 0, 0};
  ASSERT_GE(log.size(), 12u);
  EXPECT_TRUE(std::equal(hello3, hello3 + 8, log.begin() + 4));
  // The pre-login carries the value in the clear; the login and requests are scrambled.
  EXPECT_EQ(std::memcmp(log.data() + 12, "LGIN", 4), 0);
  EXPECT_TRUE(Contains(log, "SCRB"));
  EXPECT_FALSE(Contains(log, "s3cret-pass"));

  delete h.host;  // the trace says goodbye
  h.host = QornLibHost::Create("x:1", 0, nullptr);
  CloseClientTrace();
  std::ifstream in(dir + "/" + kClientTraceFileName, std::ios::binary);
  std::vector<unsigned char> trace((std::istreambuf_iterator<char>(in)), {});
  SetClientTraceFolder("");
  EXPECT_TRUE(Contains(trace, "Login\n"));
  EXPECT_TRUE(Contains(trace, "Destructing QornLibHost\n"));
  EXPECT_FALSE(Contains(trace, "s3cret-pass"));
  EXPECT_FALSE(Contains(trace, std::string(reinterpret_cast<char*>(value), 16)));
}

TEST_F(HostTcp, ReplyTags) {
  DataServerProcess server;
  u8 eod[40];
  for (int i = 0; i < 40; ++i) eod[i] = static_cast<u8>(i + 1);
  static const u8* eodValue = eod;
  std::vector<unsigned char> qeof = Record("QEOF", [](QornLibClient* c) {
    c->AddLong(5, 9);
    c->AddString(11, eodValue, 40);
  });
  std::vector<unsigned char> error = Record("QOER", [](QornLibClient* c) {
    c->AddLong(1, 77);
    c->AddLong(2, 88);
    c->AddLong(3, 99);
  });
  std::vector<unsigned char> aray = Record("ARAY", [](QornLibClient* c) {
    c->AddLong(2, 5);
    for (int i = 0; i < 3; ++i) c->AddCString(7, "row");
  });
  std::vector<unsigned char> bigCold = Raw("COLD", 608, std::vector<unsigned char>(600, 'c'));
  std::vector<std::string> args = {
      "--answer", "MIX1=" + server.WriteFile("mix", Cat({bigCold, Raw("ROWA", 8), Raw("ROWA", 8), qeof})),
      "--answer", "ERR1=" + server.WriteFile("err", error),
      "--answer", "ARA1=" + server.WriteFile("aray", aray),
      "--answer", "TXT1=" + server.WriteFile("txt", Cat({{'5', '0', '0', ' ', 'x', 'x', 'x', 'x'}})),
      "--answer", "PIN1=" + server.WriteFile("pinr", Raw("PINR", 8)),
      "--answer", "UNK1=" + server.WriteFile("unk", Raw("WHAT", 10, {1, 2})),
      "--answer", "HTTP=" + server.WriteFile("http", Cat({{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4'}})),
      "--answer", "SHRT=" + server.WriteFile("short", Raw("QEOF", 7)),
  };
  ASSERT_TRUE(server.Start(args));
  TestHost h(server.Spec());
  QornLibClient c;

  Outcome o = Ask(h.host, &c, "MIX1");
  EXPECT_EQ(o.result, 1);
  ASSERT_EQ(c.GetRxLength(), static_cast<int>(qeof.size()));  // only the "QEOF" record stays
  EXPECT_EQ(std::memcmp(c.GetRxBuffer(), qeof.data(), qeof.size()), 0);
  EXPECT_EQ(c.GetEndOfData(), 1u);
  ASSERT_NE(c.GetEndOfDataValue(), nullptr);
  EXPECT_EQ(std::memcmp(c.GetEndOfDataValue(), eod, 32), 0);

  QornLibErrorBlock status;
  o = Ask(h.host, &c, "ERR1", &status);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(status.LogicalError, 77);
  EXPECT_EQ(status.BaseError, 88);
  EXPECT_EQ(status.OsError, 99);

  o = Ask(h.host, &c, "ARA1");
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(c.GetReplyKind(), 2);
  EXPECT_EQ(c.GetReplySetCount(), 3);  // the rows really sent
  EXPECT_EQ(c.GetDeclaredRowCount(), 5);
  EXPECT_EQ(c.GetEndOfData(), 0u);

  o = Ask(h.host, &c, "PIN1");
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(c.GetRxLength(), 0);
  o = Ask(h.host, &c, "UNK1");
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(c.GetRxLength(), 10);

  // Not our protocol: a text answer, a length word that is text, a length below 8.
  for (const char* tag : {"TXT1", "HTTP", "SHRT"}) {
    SCOPED_TRACE(tag);
    QornLibErrorBlock s;
    o = Ask(h.host, &c, tag, &s);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.logical, QornLibErrorBlock::kHostNotEnabled);
    EXPECT_FALSE(h.host->HasSocket());  // the stream is out of step: closed
  }
  // The host recovers on a new connection.
  EXPECT_EQ(Ask(h.host, &c, "MIX1").result, 1);

  // No reply wanted: 1 at once, nothing read, the connection closed.
  QornLibRequestAddress address;
  address.word0 = 1;
  o = Ask(h.host, &c, "MIX1", nullptr, &address);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(c.GetRxLength(), 0);
  EXPECT_FALSE(h.host->HasSocket());
}

std::atomic<int> g_connectFlows{0};
std::atomic<int> g_lastCode{0};
void CountFlows(u32 point, i32 code, i32) {
  if (point == kFlowHostConnect) {
    ++g_connectFlows;
    g_lastCode = code;
  }
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

TEST_F(HostTcp, RefusedUnresolvedAndFailover) {
  FlowReporter old = SetFlowReporter(CountFlows);
  const std::string refused = "127.0.0.1:" + std::to_string(ClosedPort());
  {
    TestHost h(refused);
    QornLibClient c;
    QornLibErrorBlock status;
    Outcome o = Ask(h.host, &c, "QRY1", &status);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.status & 2u, 2u);
    EXPECT_EQ(status.LogicalError, 1);
    EXPECT_STREQ(status.Routine, "QORNHost::GetSocketTCP");
    EXPECT_STREQ(status.Line, "socket connect");
    EXPECT_EQ(status.BaseError, 9000001);
    EXPECT_EQ(status.OsError, 10061);
    EXPECT_GE(g_connectFlows.load(), 1);
    EXPECT_EQ(g_lastCode.load(), 10061);
  }
  {
    TestHost h("no-such-host.invalid:80");
    QornLibClient c;
    QornLibErrorBlock status;
    EXPECT_EQ(Ask(h.host, &c, "QRY1", &status).result, 0);
    EXPECT_EQ(status.OsError, 10049);
  }
  DataServerProcess server;
  ASSERT_TRUE(server.Start({}));
  {
    TestHost h(refused + " " + server.Spec());
    QornLibClient c;
    EXPECT_EQ(Ask(h.host, &c, "QRY1").result, 1);
    EXPECT_TRUE(server.WaitFor("request QRY1"));
  }
  SetFlowReporter(old);
}

TEST_F(HostTcp, SilentServerTimesOut) {
  DataServerProcess server;
  ASSERT_TRUE(server.Start({"--mode", "silent"}));
  TestHost h(server.Spec());
  QornLibClient c;
  c.SetReceiveTimeout(1);
  Outcome o = Ask(h.host, &c, "QRY1");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.status & 1u, 1u);
  EXPECT_TRUE(server.WaitFor("closed"));  // the connection was closed on the time-out
}

TEST_F(HostTcp, CeilingBoundsASlowDrip) {
  // The answer drips one byte every 5 ms; the transports' ceiling (no client time-out) ends it.
  DataServerProcess server;
  std::vector<unsigned char> big = Raw("QEOF", 1008, std::vector<unsigned char>(1000, 'x'));
  ASSERT_TRUE(server.Start({"--mode", "drip", "--reply", server.WriteFile("big", big)}));
  TransportLimits l = GetTransportLimits();
  l.hostCeilingMs = 300;
  SetTransportLimits(l);
  TestHost h(server.Spec());
  QornLibClient c;
  Outcome o = Ask(h.host, &c, "QRY1");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.status & 1u, 1u);
}

TEST_F(HostTcp, TheClientTimeOutBoundsEachWaitNotTheWholeReply) {
  // About 1.2 s of dripping, never 1 s without a byte: a 1 s time-out lets it through.
  DataServerProcess server;
  std::vector<unsigned char> reply = Raw("QEOF", 240, std::vector<unsigned char>(232, 'x'));
  ASSERT_TRUE(server.Start({"--mode", "drip", "--reply", server.WriteFile("reply", reply)}));
  TestHost h(server.Spec());
  QornLibClient c;
  c.SetReceiveTimeout(1);
  Outcome o = Ask(h.host, &c, "QRY1");
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(c.GetRxLength(), 240);
}

TEST_F(HostTcp, DroppingServerResendsThreeTimesButNeverAChange) {
  DataServerProcess server;
  ASSERT_TRUE(server.Start({"--mode", "drop"}));
  TestHost h(server.Spec());
  QornLibClient c;
  QornLibErrorBlock status;
  Outcome o = Ask(h.host, &c, "QRY1", &status);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(status.LogicalError, 1);
  // The server records each request before it drops the connection, and the host sends again only
  // once it has seen the drop: when Ask has returned, every request it sent is recorded.
  EXPECT_EQ(server.Count("request QRY1"), 4);  // 1 + 3 resends

  o = Ask(h.host, &c, "DATI");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(server.Count("request DATI"), 1);
}

TEST_F(HostTcp, KilledServerThenRestarted) {
  DataServerProcess server;
  ASSERT_TRUE(server.Start({}));
  const int port = server.port();
  TestHost h(server.Spec());
  QornLibClient c;
  EXPECT_EQ(Ask(h.host, &c, "QRY1").result, 1);
  server.Stop(SIGKILL);
  QornLibErrorBlock status;
  Outcome o = Ask(h.host, &c, "QRY2", &status);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.status & 2u, 2u);
  // A new server on the same port: the kept connection is found dead and replaced.
  DataServerProcess again;
  ASSERT_TRUE(again.Start({}, port));
  EXPECT_EQ(Ask(h.host, &c, "QRY3").result, 1);
  EXPECT_TRUE(again.WaitFor("request QRY3"));
}

TEST_F(HostTcp, DiskRoadAndDefinitionRoad) {
  DataServerProcess scratch;  // only for its temporary folder
  const std::string path = scratch.File("queue.dat");
  TestHost disk("disk(" + path + ")");
  QornLibClient c;
  EXPECT_EQ(Ask(disk.host, &c, "QRY1").result, 1);
  EXPECT_EQ(Ask(disk.host, &c, "QRY2").result, 1);
  std::vector<unsigned char> written = scratch.Bytes("queue.dat");
  EXPECT_EQ(written.size(), 2u * static_cast<size_t>(c.GetTxLength()));

  // The definition folder wins over a host name, and sends nothing.
  TestHost both("host(127.0.0.1:1) dmeg(/defs)");
  EXPECT_EQ(Ask(both.host, &c, "QRY1").result, 0);
  EXPECT_EQ(c.GetStatus(), 0u);
}

i32 FakeEmail(QornLibHost*, HostSpec* node, QornLibClient*) { return std::strcmp(node->email()->recipient, "ops") == 0; }

TEST_F(HostTcp, EmailWinsOverDiskAndAGridMissFallsThrough) {
  DataServerProcess scratch;
  const std::string path = scratch.File("queue.dat");
  TestHost h("email(ops) disk(" + path + ")");
  QornLibClient c;
  EXPECT_EQ(Ask(h.host, &c, "QRY1").result, 0);  // no e-mail road registered: nothing sent, not the disk
  EmailRoad old = SetEmailRoad(FakeEmail);
  EXPECT_EQ(Ask(h.host, &c, "QRY1").result, 1);
  SetEmailRoad(old);
  EXPECT_TRUE(scratch.Bytes("queue.dat").empty());
}

std::atomic<int> g_roadsEntered{0};
std::atomic<u32> g_incomplete{0};
i32 CountingRoad(QornLibHost*, HostSpec*, QornLibClient*) { return ++g_roadsEntered, 1; }
void NoteIncomplete(u32 point, i32, i32) {
  if (point == kFlowIncompleteRequest) ++g_incomplete;
}

// A record the writers could not finish (a field of a type no reader decodes).
void WriteBroken(QornLibClient* c, const char* tag) {
  c->Clear();
  c->StartRecord(tag);
  c->AddField(9, 0x01, "x", 1);
}

TEST_F(HostTcp, AClientWhoseWritersFailedIsRefusedOnEveryHostRoad) {
  DataServerProcess server;
  ASSERT_TRUE(server.Start({}));
  const std::string disk = server.File("queue.dat");
  const EmailRoad oldEmail = SetEmailRoad(CountingRoad);
  const DefinitionRoad oldDefinition = SetDefinitionRoad(CountingRoad);
  const FlowReporter oldFlow = SetFlowReporter(NoteIncomplete);
  g_roadsEntered = 0;
  g_incomplete = 0;
  const std::string roads[] = {server.Spec(), "disk(" + disk + ")", "email(ops)", "dmeg(" + server.dir() + ")"};
  for (const std::string& spec : roads) {
    SCOPED_TRACE(spec);
    TestHost h(spec);
    QornLibClient bad;
    WriteBroken(&bad, "BAD1");
    ASSERT_NE(bad.GetWriteFault(), 0u);
    bad.SetHost(h.host);
    QornLibErrorBlock status;
    EXPECT_EQ(Transact(&bad, &status, nullptr), 0);
    EXPECT_TRUE(IsQerrReply(&bad));
  }
  EXPECT_EQ(g_incomplete.load(), 4u);
  EXPECT_EQ(g_roadsEntered.load(), 0);
  EXPECT_TRUE(server.Bytes("queue.dat").empty());
  // The server saw nothing of the refused client: the first bytes it ever received are those of a
  // complete request that followed (the probe opens them).
  TestHost h(server.Spec());
  QornLibClient good;
  EXPECT_EQ(Ask(h.host, &good, "GOD1").result, 1);
  ASSERT_TRUE(server.WaitFor("request GOD1"));
  EXPECT_EQ(server.Count("probe"), 1);
  EXPECT_FALSE(Contains(server.Bytes("log"), "BAD1"));
  SetFlowReporter(oldFlow);
  SetDefinitionRoad(oldDefinition);
  SetEmailRoad(oldEmail);
}

// The kept connection belongs to the login it was opened with: after any change of what the login sends,
// the next request closes it and logs in afresh, with the new values; the same value set again changes
// nothing.
TEST_F(HostTcp, ALoginChangeLogsInAfreshBeforeTheNextRequest) {
  DataServerProcess server;
  ASSERT_TRUE(server.Start({}));
  TestHost h(server.Spec());
  h.host->SetLoginText1("first-login");
  QornLibClient c;
  ASSERT_EQ(Ask(h.host, &c, "QRY1").result, 1);
  ASSERT_TRUE(server.WaitFor("login", 1));
  QornLibAuthoriseRequest auth;
  ASSERT_TRUE(auth.SetUserName("authorised-user"));
  struct Change {
    const char* name;
    std::function<void()> apply;
    const char* sent;  // what the new login carries
  };
  const Change changes[] = {
      {"login text 1", [&] { h.host->SetLoginText1("second-login"); }, "second-login"},
      {"login text 2", [&] { h.host->SetLoginText2("other-text"); }, "other-text"},
      {"login option", [&] { h.host->SetLoginOption(5); }, nullptr},
      {"authorise copy", [&] { h.host->SetAuthorise(&auth); }, "authorised-user"},
  };
  int logins = 1;
  int requests = 1;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    EXPECT_EQ(Ask(h.host, &c, "QRY1").result, 1);
    ++requests;
    ++logins;
    ASSERT_TRUE(server.WaitFor("request QRY1", requests));
    ASSERT_EQ(server.Count("login"), logins);
    EXPECT_EQ(server.Count("hello 2"), logins);
    EXPECT_TRUE(server.WaitFor("closed", logins - 1));  // the connection of the old login
    if (change.sent) {
      EXPECT_TRUE(Contains(server.Bytes("log"), change.sent));
    }
  }
  // The same values again: the kept connection stays.
  h.host->SetLoginText1("second-login");
  h.host->SetLoginOption(5);
  h.host->SetAuthorise(&auth);
  EXPECT_EQ(Ask(h.host, &c, "QRY1").result, 1);
  ASSERT_TRUE(server.WaitFor("request QRY1", requests + 1));
  EXPECT_EQ(server.Count("login"), logins);
}

// The kept connection also belongs to the peers it was opened to: once the connection text names another
// server, the next request goes there and the old connection is closed; the same peers set again, in
// either form, keep the connection.
TEST_F(HostTcp, AChangedConnectionTextReachesTheNewServerOnTheNextRequest) {
  DataServerProcess first;
  DataServerProcess second;
  ASSERT_TRUE(first.Start({}));
  ASSERT_TRUE(second.Start({}));
  TestHost h(first.Spec());
  QornLibClient c;
  ASSERT_EQ(Ask(h.host, &c, "QRY1").result, 1);
  ASSERT_TRUE(first.WaitFor("request QRY1"));
  h.host->SetSpec(second.Spec().c_str());
  EXPECT_EQ(Ask(h.host, &c, "QRY2").result, 1);
  ASSERT_TRUE(second.WaitFor("request QRY2"));  // not the old server
  EXPECT_TRUE(first.WaitFor("closed"));
  EXPECT_EQ(first.Count("request QRY2"), 0);
  h.host->SetSpec(second.Spec().c_str());
  h.host->SetSpec(("host(" + second.Spec() + ")").c_str());
  EXPECT_EQ(Ask(h.host, &c, "QRY3").result, 1);
  ASSERT_TRUE(second.WaitFor("request QRY3"));
  EXPECT_EQ(second.Count("hello 2"), 1);
  EXPECT_EQ(second.Count("login"), 1);
}

TEST_F(HostTcp, TwoThreadsShareOneHost) {
  DataServerProcess server;
  ASSERT_TRUE(server.Start({}));
  TestHost h(server.Spec());
  std::atomic<int> answered{0};
  auto work = [&] {
    QornLibClient c;
    for (int i = 0; i < 50; ++i) answered += Ask(h.host, &c, "QRY1").result;
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(answered.load(), 100);
  EXPECT_EQ(server.Count("hello 2"), 1);  // one kept connection, one request at a time
}

TEST_F(HostTcp, LoginAndConnectionChangeWhileOthersTransact) {
  // Setters replace what requests read: a request running meanwhile keeps reading the login and chain it
  // began with. Every request is answered, and the sanitizer build sees no freed memory read.
  DataServerProcess server;
  ASSERT_TRUE(server.Start({}));
  TestHost h(server.Spec());
  const std::string spec = "host(" + server.Spec() + ")";
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  constexpr int kRequests = 150;
  std::atomic<int> loginRounds{0};
  auto ask = [&] {
    QornLibClient c;
    for (int i = 0; i < kRequests; ++i) {
      const int seen = loginRounds.load();
      answered += Ask(h.host, &c, "QRY1").result;
      // Each request meets another login: wait (bounded) until the changer has gone round again.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (loginRounds.load() == seen && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
  };
  auto changeLogin = [&] {
    for (int i = 0; !done.load(); ++i) {
      // Long texts live on the heap, so a reader of a replaced one would read freed memory.
      const std::string text(64 + i % 64, static_cast<char>('a' + i % 26));
      h.host->SetLoginText1(text.c_str());
      h.host->SetLoginText2(text.c_str());
      h.host->SetLoginOption(i % 3);
      QornLibAuthoriseRequest auth;
      auth.SetUserName(text.c_str());
      auth.SetPassword(text.c_str());
      h.host->SetAuthorise(i % 2 ? &auth : nullptr);
      h.host->CloseSocket();  // the next request logs in afresh with what it reads now
      ++loginRounds;
    }
  };
  auto changeConnection = [&] {
    for (int i = 0; !done.load(); ++i) {
      h.host->SetSpec(i % 2 ? spec.c_str() : server.Spec().c_str());
      char text[160];
      h.host->GetAddressText(text, sizeof text);
      (void)h.host->GetLevel();
    }
  };
  std::thread login(changeLogin), connection(changeConnection);
  std::thread a(ask), b(ask);
  a.join();
  b.join();
  done = true;
  login.join();
  connection.join();
  EXPECT_EQ(answered.load(), 2 * kRequests);
}

}  // namespace
