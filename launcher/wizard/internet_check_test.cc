#include "launcher/wizard/internet_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "launcher/wizard/internal/net_test_util.h"
#include "platform/testing/poll_until.h"
#include "records/client/qorn_lib_client.h"
#include "tools/http_fixture/http_fixture_process.h"

namespace lw::launcher {
namespace {

// The record as the page sees it.
std::string Json(records::QornLibClient& r) { return ReplyJson(&r); }

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest()
      : fixture_(HTTP_FIXTURE, R"([{"name": "ok"}, {"name": "missing"}])",
                 R"({"ok": {"/qorn/j/idqy": {"body": "up"}}})") {}
  lwtest::HttpFixtureProcess fixture_;
};

TEST_F(ProbeTest, PortsTriedInOrderUntilOneAnswers2xx) {
  const u32 ok = fixture_.Port("ok"), missing = fixture_.Port("missing"), closed = lwtest::ClosedPort();
  struct Case {
    const char* name;
    std::vector<u32> ports;
    std::string server;
    i32 want;
    const char* tag;
    i32 status, port;
  } cases[] = {
      {"refused then 404", {closed, missing}, "127.0.0.1", 0, "DATS", 404, static_cast<i32>(missing)},
      {"first answers", {ok, missing}, "127.0.0.1", 1, "DATS", 200, static_cast<i32>(ok)},
      {"404 then 200", {missing, ok}, "127.0.0.1", 1, "DATS", 200, static_cast<i32>(ok)},
      {"refused twice", {closed, closed}, "127.0.0.1", 0, "QERR", 0, 0},
      {"port in bare text ignored", {ok}, "127.0.0.1:1234", 1, "DATS", 200, static_cast<i32>(ok)},
      {"url names the port alone", {closed, closed}, "http://127.0.0.1:" + std::to_string(ok), 1, "DATS", 200,
       static_cast<i32>(ok)},
  };
  for (const Case& c : cases) {
    InstallNet net = testing::TestLimits({});
    net.probe_ports = c.ports;
    ServerRequest request;
    request.m_strServer = c.server;
    records::QornLibClient result;
    EXPECT_EQ(ProbeServer(net, request, &result), c.want) << c.name;
    EXPECT_TRUE(result.HasTag(c.tag)) << c.name;
    if (std::string(c.tag) == "DATS") {
      std::string want = "\"HttpResponse\":" + std::to_string(c.status) + ",\"Port\":" + std::to_string(c.port);
      EXPECT_NE(Json(result).find(want), std::string::npos) << c.name << " " << Json(result);
    } else {
      EXPECT_NE(Json(result).find("\"Message\":\""), std::string::npos) << c.name << " " << Json(result);
    }
  }
  std::string log = fixture_.Log();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"re("User-Agent", "Sorvel Install Check \([A-Z][a-z]{2} [ 123][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\)")re")))
      << log;
  EXPECT_EQ(log.find("/1234"), std::string::npos);
}

TEST_F(ProbeTest, EmptyHostLeavesTheResultAlone) {
  InstallNet net = testing::TestLimits({});
  for (const char* server : {"", "http://", "https:///x"}) {
    ServerRequest request;
    request.m_strServer = server;
    records::QornLibClient result;
    result.StartRecord("KEEP");
    EXPECT_EQ(ProbeServer(net, request, &result), 0) << server;
    EXPECT_TRUE(result.HasTag("KEEP")) << server;
  }
}

TEST_F(ProbeTest, HttpsUrlIsOneSecureAttempt) {
  // The plain listener cannot speak TLS: the one attempt fails as an internet error ("QERR").
  InstallNet net = testing::TestLimits({});
  ServerRequest request;
  request.m_strServer = "https://127.0.0.1:" + std::to_string(fixture_.Port("ok"));
  records::QornLibClient result;
  EXPECT_EQ(ProbeServer(net, request, &result), 0);
  EXPECT_TRUE(result.HasTag("QERR"));
}

// A port whose accept queue is full: the kernel drops further connection attempts, so a connect waits
// until its limit, as with a server behind a firewall that drops packets.
class FullQueuePort {
 public:
  FullQueuePort() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 0);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Fill the queue with connections nobody accepts.
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    // Full once the first of them is established (the queue holds one more than its backlog).
    plat::test_support::PollUntil(
        [&] {
          for (int c : fillers_) {
            pollfd p{c, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (poll(&p, 1, 0) == 1 && getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return true;
          }
          return false;
        },
        std::chrono::seconds(10));
  }
  ~FullQueuePort() {
    for (int c : fillers_) close(c);
    close(listener_);
  }
  u32 port() const { return port_; }

 private:
  int listener_;
  u32 port_ = 0;
  std::vector<int> fillers_;
};

TEST(ProbeLimitTest, EachPortWaitsAtMostTheConnectLimit) {
  FullQueuePort dropping;
  InstallNet net = testing::TestLimits({});
  net.probe_limits = {500, 60000, 0};
  net.probe_ports = {dropping.port(), dropping.port()};
  ServerRequest request;
  request.m_strServer = "127.0.0.1";
  records::QornLibClient result;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ProbeServer(net, request, &result), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.HasTag("QERR")) << ReplyJson(&result);
  // Two waits of the connect limit (1 s), not the whole-exchange limit (60 s); the bound leaves room for
  // a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(CheckInternetTest, FailuresGiveTheirReasons) {
  char tmpl[] = "/tmp/lw_check_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string certs = tmpl;
  ASSERT_TRUE(lwtest::MakeTestCertificate(certs));
  {
    lwtest::HttpFixtureProcess fixture(
        HTTP_FIXTURE,
        R"([{"name": "web", "cert": ")" + certs + R"(/cert.pem", "key": ")" + certs + R"(/key.pem"},
            {"name": "silent"}])",
        R"({"web": {"/default.htm": {"body": "hi"}}, "silent": {"*": {"delay": 300}}})");
    InstallNet net = testing::TestLimits({});
    net.web_site_host = "127.0.0.1";
    std::string reason;
    // A certificate no system anchor vouches for is never accepted.
    net.web_site_port = fixture.Port("web");
    EXPECT_EQ(CheckInternet(net, &reason), 0);
    EXPECT_EQ(reason.rfind("\n\n", 0), 0u);
    EXPECT_NE(reason.find("certificate"), std::string::npos) << reason;
    // Closed port: the transfer's error text.
    reason.clear();
    net.web_site_port = lwtest::ClosedPort();
    EXPECT_EQ(CheckInternet(net, &reason), 0);
    EXPECT_GT(reason.size(), 2u);
    EXPECT_EQ(reason.rfind("\n\n", 0), 0u);
    // A server that accepts and never answers (for 300 s) is given up on after the 700 ms limit; the
    // bound leaves room for a loaded machine.
    net.check_limits = {0, 700, 0};
    auto start = std::chrono::steady_clock::now();
    net.web_site_port = fixture.Port("silent");
    EXPECT_EQ(CheckInternet(net, &reason), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // No host: no connection.
    net.web_site_host.clear();
    EXPECT_EQ(CheckInternet(net, &reason), 0);
    EXPECT_EQ(reason, "\n\nUnable to create a programming level connection");
  }
  std::filesystem::remove_all(certs);
}

}  // namespace
}  // namespace lw::launcher
