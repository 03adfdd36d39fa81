/*
 * Checks URL parsing from a table, and the HTTP exchange against a local fixture server. Tests
 * that need the server call Start with routes as JSON, build a request with To and may collect the
 * body with Collect; the fixture's log then shows what the server received. Start has to come
 * before To, which asks the fixture for its port.
 */
#include "platform/http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tools/http_fixture/http_fixture_process.h"
#include "platform/http/url.h"

namespace plat {
namespace {

// Port 0 is expected for an unknown scheme and for the ports 0, 65536 and 12a. The host keeps its
// case while the scheme's is ignored, fragments and credentials are dropped, and an IPv6 host
// keeps its brackets.
TEST(ParseUrlTest, Table) {
  struct Case {
    const char* text;
    UrlService service;
    const char* host;
    const char* path;
    u32 port;
  } cases[] = {
      {"https://ho.test", UrlService::kHttps, "ho.test", "/", 443},
      {"HTTPS://Ho.Test/qorn/b/LGIN", UrlService::kHttps, "Ho.Test", "/qorn/b/LGIN", 443},
      {"http://store:8099/a?b=1#frag", UrlService::kHttp, "store", "/a?b=1", 8099},
      {"http://h?x", UrlService::kHttp, "h", "/?x", 80},
      {"http://user:pw@h:81/p", UrlService::kHttp, "h", "/p", 81},
      {"http://[::1]:8095/", UrlService::kHttp, "[::1]", "/", 8095},
      {"host:1234", UrlService::kOther, "", "/", 0},
      {"ftp://h/", UrlService::kOther, "", "/", 0},
      {"", UrlService::kOther, "", "/", 0},
      {"http://h:0/", UrlService::kHttp, "h", "/", 0},
      {"http://h:65536/", UrlService::kHttp, "h", "/", 0},
      {"http://h:12a/", UrlService::kHttp, "h", "/", 0},
      {"http://", UrlService::kHttp, "", "/", 80},
  };
  for (const Case& c : cases) {
    ParsedUrl u = ParseUrl(c.text);
    EXPECT_EQ(u.service, c.service) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpRequest To(const char* listener, const std::string& path) {
    HttpRequest r;
    r.host = "127.0.0.1";
    r.port = fixture_->Port(listener);
    r.path = path;
    return r;
  }
  static HttpBodySink Collect(std::string* out) {
    // The string is captured by pointer and must outlive the exchange. Text is appended, so a
    // second request with the same string adds to the first body.
    return [out](long, const char* d, size_t n) {
      out->append(d, n);
      return true;
    };
  }
  void Start(const std::string& routes, bool tls = false) {
    // Two plain listeners are always there, so a redirect from a to b changes the origin by its
    // port alone.
    std::string listeners = "[{\"name\": \"a\"}, {\"name\": \"b\"}";
    if (tls) {
      ASSERT_TRUE(lwtest::MakeTestCertificate(certs_));
      listeners += ", {\"name\": \"tls\", \"cert\": \"" + certs_ + "/cert.pem\", \"key\": \"" + certs_ + "/key.pem\"}";
    }
    fixture_ = std::make_unique<lwtest::HttpFixtureProcess>(HTTP_FIXTURE, listeners + "]", routes);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/lw_http_certs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    certs_ = tmpl;
  }
  void TearDown() override {
    // The server goes first, as it may still be using the certificate files removed next.
    fixture_.reset();
    std::filesystem::remove_all(certs_);
  }
  std::string certs_;
  std::unique_ptr<lwtest::HttpFixtureProcess> fixture_;
};

TEST_F(HttpClientTest, PostSendsBodyAndHeadersAndCapturesBothHeaderBlocks) {
  Start(R"({"a": {"/p": {"status": 201, "body": "hello", "headers": {"X-Test": "1"}}}})");
  HttpRequest r = To("a", "/p");
  r.method = "POST";
  // The NUL in the middle shows that the body goes by size: all five bytes have to reach the
  // server.
  r.body = std::string("ab\0cd", 5);
  // Of these three lines just the first may be sent: the second would add a header of its own, the
  // third holds a NUL.
  r.headers = {"Content-Type: application/x", "X-Bad: a\r\nInjected: 1", "X-Nul: a" + std::string(1, '\0')};
  std::string body;
  HttpResult res = HttpSend(r, {}, Collect(&body));
  ASSERT_EQ(res.outcome, HttpOutcome::kDone);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(body, "hello");
  EXPECT_TRUE(res.has_content_length);
  EXPECT_EQ(res.content_length, "5");
  EXPECT_NE(res.request_headers.find("POST /p HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(res.request_headers.find("Content-Type: application/x\r\n"), std::string::npos);
  EXPECT_EQ(res.request_headers.find("Injected"), std::string::npos);
  EXPECT_EQ(res.request_headers.find("X-Nul"), std::string::npos);
  EXPECT_NE(res.response_headers.find("X-Test: 1\r\n"), std::string::npos);
  std::string log = fixture_->Log();
  EXPECT_NE(log.find("\"body_hex\": \"6162006364\""), std::string::npos) << log;
}

TEST_F(HttpClientTest, CredentialsGoOnlyInAnswerToAChallenge) {
  Start(R"({"a": {"/s": {"auth": {"user": "u1", "pass": "p:w"}, "body": "ok"}, "/open": {"body": "x"}}})");
  HttpRequest r = To("a", "/s");
  r.user = "u1";
  r.password = "p:w";
  std::string body;
  // One HttpSend makes two requests here: the first draws the challenge, the second answers it.
  HttpResult res = HttpSend(r, {}, Collect(&body));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(body, "ok");
  r.path = "/open";
  res = HttpSend(r, {}, Collect(&body));
  EXPECT_EQ(res.status, 200);
  std::string log = fixture_->Log();
  // First request to /s bare, second with Basic; /open never sees credentials.
  size_t first = log.find("\"path\": \"/s\"");
  size_t second = log.find("\"path\": \"/s\"", first + 1);
  ASSERT_NE(second, std::string::npos);
  std::string first_line = log.substr(first, log.find('\n', first) - first);
  std::string second_line = log.substr(second, log.find('\n', second) - second);
  std::string open_line = log.substr(log.find("\"/open\""));
  EXPECT_EQ(first_line.find("Authorization"), std::string::npos);
  EXPECT_NE(second_line.find("Basic dTE6cDp3"), std::string::npos);
  EXPECT_EQ(open_line.find("Authorization"), std::string::npos);
}

TEST_F(HttpClientTest, RedirectsKeepSecretsOnlyOnTheSameServer) {
  // Starts without routes because the redirect targets contain ports that are known only once the
  // fixture runs.
  Start("{}");
  std::string b = "http://127.0.0.1:" + std::to_string(fixture_->Port("b")) + "/there";
  std::string a_self = "http://127.0.0.1:" + std::to_string(fixture_->Port("a")) + "/there";
  fixture_->SetRoutes(R"({"a": {"/other": {"status": 302, "location": ")" + b + R"("},
                              "/self": {"status": 307, "location": ")" + a_self + R"("},
                              "/there": {"body": "A"}},
                        "b": {"/there": {"body": "B"}}})");
  // The 302 from /other leads to listener b, another port and so another server. The 307 from
  // /self stays on a and keeps the key.
  for (const char* path : {"/other", "/self"}) {
    HttpRequest r = To("a", path);
    r.headers = {"X-Api-Key: K123", "Accept: */*"};
    r.user = "u";
    r.password = "p";
    std::string body;
    HttpResult res = HttpSend(r, {}, Collect(&body));
    ASSERT_EQ(res.outcome, HttpOutcome::kDone) << path;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(body, std::string(path) == "/other" ? "B" : "A");
  }
  std::string log = fixture_->Log();
  std::string at_b = log.substr(log.find("\"listener\": \"b\""));
  at_b = at_b.substr(0, at_b.find('\n'));
  EXPECT_EQ(at_b.find("K123"), std::string::npos) << at_b;
  // Shows that the other headers survive the change of server.
  EXPECT_NE(at_b.find("Accept"), std::string::npos);
  // The same-server hop kept the key.
  size_t last_a = log.rfind("\"listener\": \"a\"");
  // The last entry for a is the redirected request to /there, because /self is tried second.
  EXPECT_NE(log.find("K123", last_a), std::string::npos);
}

TEST_F(HttpClientTest, RedirectLoopEnds) {
  Start("{}");
  std::string self = "http://127.0.0.1:" + std::to_string(fixture_->Port("a")) + "/loop";
  fixture_->SetRoutes(R"({"a": {"/loop": {"status": 302, "location": ")" + self + R"("}}})");
  // The route redirects to itself, so only the hop limit ends the exchange. The empty sink is
  // enough here, as no body is looked at.
  HttpResult res = HttpSend(To("a", "/loop"), {}, {});
  EXPECT_EQ(res.outcome, HttpOutcome::kInternetError);
  EXPECT_EQ(res.error, "too many redirects");
}

// The certificate is made for this test and the system's trust store does not know it, so the
// handshake has to fail before a body arrives.
TEST_F(HttpClientTest, UntrustedCertificateIsRefused) {
  Start(R"({"tls": {"/": {"body": "secret"}}})", /*tls=*/true);
  HttpRequest r = To("tls", "/");
  r.service = UrlService::kHttps;
  std::string body;
  HttpResult res = HttpSend(r, {}, Collect(&body));
  EXPECT_EQ(res.outcome, HttpOutcome::kInternetError);
  EXPECT_TRUE(body.empty());
  EXPECT_NE(res.error.find("certificate"), std::string::npos) << res.error;
}

TEST_F(HttpClientTest, LimitsEndSilentAndStalledServers) {
  Start(R"({"a": {"/silent": {"delay": 30}}})");
  auto start = std::chrono::steady_clock::now();
  // The fields are connect_ms, total_ms and low_speed_seconds: here half a second in total, below
  // one second under 1 byte/s. The bound of 20 seconds for both leaves room for a slow machine.
  HttpResult res = HttpSend(To("a", "/silent"), {0, 500, 0}, {});
  EXPECT_EQ(res.outcome, HttpOutcome::kInternetError);
  res = HttpSend(To("a", "/silent"), {0, 0, 1}, {});
  EXPECT_EQ(res.outcome, HttpOutcome::kInternetError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(HttpClientTest, UnusableTargetsAreNoConnection) {
  HttpRequest r;
  r.host = "";
  r.port = 80;
  EXPECT_EQ(HttpSend(r, {}, {}).outcome, HttpOutcome::kNoConnection);
  r.host = "127.0.0.1";
  r.port = 0;
  EXPECT_EQ(HttpSend(r, {}, {}).outcome, HttpOutcome::kNoConnection);
  // A closed port is a valid target whose connection fails, hence an internet error with a text,
  // where the empty host and port 0 above are refused before a handle is made.
  r.port = lwtest::ClosedPort();
  HttpResult res = HttpSend(r, {}, {});
  EXPECT_EQ(res.outcome, HttpOutcome::kInternetError);
  EXPECT_FALSE(res.error.empty());
}

}  // namespace
}  // namespace plat
