// The exchanges that need a trusted TLS server: the web site check and the head office, in a
// namespace whose trust bundle holds the test CA.
#include <gtest/gtest.h>

#include <mutex>

#include "launcher/wizard/install_net.h"
#include "launcher/wizard/internal/net_test_util.h"
#include "launcher/wizard/internet_check.h"
#include "launcher/wizard/server_login.h"
#include "launcher/wizard/trace_mask.h"
#include "platform/http/http_client.h"
#include "records/client/qorn_lib_client.h"
#include "tools/http_fixture/net_namespace.h"

namespace lw::launcher {
namespace {

// A null key leaves field 601 out of the record altogether, which gives a login reply that names a
// retailer number but no key.
std::string LoginReplyHex(const char* key, const char* knsystem) {
  records::QornLibClient r;
  r.StartRecord("DATS");
  if (key != nullptr) r.AddCString(601, key);
  r.AddCString(610, knsystem);
  return testing::RecordHex(r);
}

// The lane carries a name because ForEachListedLane skips records whose field 101 is empty;
// without one the found list would gain nothing.
std::string ListHex() {
  records::QornLibClient list;
  list.StartRecord("DATS");
  records::QornLibClient lane;
  lane.StartRecord("LANE");
  lane.AddCString(101, "HO Lane");
  lane.AddLong(100, 5);
  lane.AddLong(700, 1);
  list.EmbedRecord(&lane);
  return testing::RecordHex(list);
}

// Start sets up the fixture and net_; what a call did is then read from found_, trace_ and the
// fixture's request log. A test returns at once when RunCurrentTestInNamespace gives true, so
// Start must come after that check.
class NamespaceTest : public ::testing::Test {
 protected:
  // A second call within one test swaps the fixture and sets net_ up afresh, but found_ and trace_
  // keep what earlier rounds put there.
  void Start(const std::string& routes) {
    fixture_ = std::make_unique<lwtest::HttpFixtureProcess>(HTTP_FIXTURE, lwtest::NamespaceListeners(), routes);
    net_ = testing::TestLimits({});
    net_.web_site_host = "web.test";
    net_.head_office_host = "ho.test";
    net_.found = &found_;
    net_.choice = &choice_;
    net_.probe_ports = {80};
    net_.trace = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(trace_lock_);
      trace_ += line + "\n";
    };
  }
  ServerRequest HeadOfficeRequest() {
    ServerRequest r;
    r.m_nOp = kRequestConnect;
    r.m_strServer = "HTTPS://Ho.Test";  // the comparison ignores case
    r.m_strUser = "u1";
    // The '<' gives the password a second form in XML, "pa&lt;ss", so that masking can be checked
    // for both.
    r.m_strPass = "pa<ss";
    r.m_strKnSystem = "999";
    return r;
  }

  std::unique_ptr<lwtest::HttpFixtureProcess> fixture_;
  FoundList found_;
  InstallChoice choice_;
  InstallNet net_;
  std::mutex trace_lock_;
  std::string trace_;
};

TEST_F(NamespaceTest, WebSiteCheckStatuses) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  Start(R"({"web": {"/default.htm": {"body": "hello"}}})");
  std::string reason = "unchanged";
  EXPECT_EQ(CheckInternet(net_, &reason), 1);
  EXPECT_EQ(reason, "unchanged");
  fixture_->SetRoutes(R"({"web": {"/default.htm": {"status": 503}}})");
  EXPECT_EQ(CheckInternet(net_, &reason), 0);
  EXPECT_EQ(reason, "\n\nThe server responded with HTTP status 503");
  EXPECT_NE(fixture_->Log().find("\"GET\", \"path\": \"/default.htm\""), std::string::npos) << fixture_->Log();
}

TEST_F(NamespaceTest, HeadOfficeLoginThenRegisterWithTheKey) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  // The reply says "_123" and the register route has one underscore: ServerLogin strips the
  // leading one and adds its own. The 999 of the request or a doubled underscore would miss this
  // route.
  Start(R"({"ho": {"/qorn/b/LGIN": {"body_hex": ")" + LoginReplyHex("K&<1>", "_123") + R"("},
                   "/OpenApi2_123/Lane/Register": {"body_hex": ")" + ListHex() + R"("}}})");
  ServerRequest request = HeadOfficeRequest();
  records::QornLibClient result;
  ASSERT_EQ(ServerLogin(net_, request, &result), 1) << trace_;
  // ServerLogin writes into the request it is given, which is why the key from the reply can be
  // read there afterwards.
  EXPECT_EQ(request.m_strApiKey, "K&<1>");

  std::string log = fixture_->Log();
  // Built with the same tag, fields and field order as HeadOfficeLogin uses, because the log is
  // compared byte for byte as hex.
  records::QornLibClient login;
  login.StartRecord("LGIN");
  login.AddCString(120, "tavelinone");
  login.AddCString(2, "u1");
  login.AddCString(3, "pa<ss");
  EXPECT_NE(log.find("\"path\": \"/qorn/b/LGIN\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"body_hex\": \"" + testing::RecordHex(login) + "\""), std::string::npos);
  // The date the program was built on, which may differ from the day this test was built.
  EXPECT_NE(log.find("\"User-Agent\", \"" + UserAgentDateOnly().substr(12) + "\""), std::string::npos);
  EXPECT_NE(log.find("\"Accept\", \"application/vnd.tavelin.qorn\""), std::string::npos);
  EXPECT_NE(log.find("\"X-Api-Key\", \"K&<1>\""), std::string::npos);
  // With a key in hand ServerLogin sets no user or password on the register request, so neither
  // exchange carries credentials in this header.
  EXPECT_EQ(log.find("Authorization"), std::string::npos);

  ASSERT_EQ(found_.m_arrFound.size(), 1u);
  const WorkPos* lane = found_.m_arrFound[0];
  EXPECT_EQ(lane->m_nFlags & 2, 2);
  EXPECT_EQ(lane->m_strScheme, "https://");
  EXPECT_EQ(lane->m_strHost, "Ho.Test");
  EXPECT_EQ(lane->m_nPort, 443);
  EXPECT_EQ(lane->m_strApiKey, "K&<1>");
  EXPECT_TRUE(lane->m_strUser.empty());
  EXPECT_EQ(lane->m_strKnSystem, "123");

  EXPECT_NE(trace_.find("LGIN u1 200 (len="), std::string::npos) << trace_;
  EXPECT_NE(trace_.find(std::string("ApiKey=") + kTraceMask + " KnSystem=_123"), std::string::npos) << trace_;
  EXPECT_NE(trace_.find("Trying /OpenApi2_123/Lane/Register host=Ho.Test Port=443 Flags=800000"), std::string::npos);
  for (const std::string& secret : {std::string("K&<1>"), std::string("K&amp;&lt;1&gt;"), std::string("pa<ss"),
                                    std::string("pa&lt;ss"), Base64Encode("u1:pa<ss")}) {
    EXPECT_EQ(trace_.find(secret), std::string::npos) << secret << "\n" << trace_;
  }
}

TEST_F(NamespaceTest, LoginAnswersThatEndTheStep) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  records::QornLibClient qerr;
  MakeErrorRecord(&qerr, "no such account");
  struct Case {
    std::string route;
    i32 want;
    const char* in_result;
  } cases[] = {
      {R"({"status": 524})", 0, "Timeout to server. Try again later"},
      {R"({"body_hex": ")" + testing::RecordHex(qerr) + R"("})", 0, "no such account"},
  };
  Start("{}");
  for (const Case& c : cases) {
    fixture_->SetRoutes(R"({"ho": {"/qorn/b/LGIN": )" + c.route + "}}");
    // A fresh request per case, as ServerLogin appends the login path to m_strServer; a used one
    // would no longer equal the head office address and would skip the login.
    ServerRequest request = HeadOfficeRequest();
    records::QornLibClient result;
    EXPECT_EQ(ServerLogin(net_, request, &result), c.want) << c.route;
    EXPECT_NE(ReplyJson(&result).find(c.in_result), std::string::npos) << ReplyJson(&result);
  }
  // Both answers set done to 0 in HeadOfficeLogin, so ServerLogin returns before the register
  // request is sent.
  EXPECT_EQ(fixture_->Log().find("Register"), std::string::npos);
}

TEST_F(NamespaceTest, LoginWithoutKeyOrWithBadBodyGoesOnToRegisterWithCredentials) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  // The first body is a good record without a key; the second has 9 bytes, enough to pass the
  // 8-byte minimum, but is no record. The retailer number ends as 7 and 999 in turn, so the
  // register paths differ and the "*" route serves both.
  for (const std::string& body : {LoginReplyHex(nullptr, "7"), std::string("00ff00ff00ff00ff00")}) {
    Start(R"({"ho": {"/qorn/b/LGIN": {"body_hex": ")" + body + R"("},
                     "*": {"auth": {"user": "u1", "pass": "pa<ss"}, "body_hex": ")" + ListHex() + R"("}}})");
    ServerRequest request = HeadOfficeRequest();
    records::QornLibClient result;
    EXPECT_EQ(ServerLogin(net_, request, &result), 1) << trace_;
    std::string log = fixture_->Log();
    EXPECT_EQ(log.find("X-Api-Key"), std::string::npos);
    EXPECT_NE(log.find("\"Authorization\", \"Basic"), std::string::npos) << log;
    ASSERT_FALSE(found_.m_arrFound.empty());
    // found_ grows over both rounds, so the last entry is the one this round added.
    EXPECT_EQ(found_.m_arrFound.back()->m_strUser, "u1");
    // Frees the old fixture first: the assignment in Start builds the new one before it destroys
    // the old, and both would want the same listeners at once.
    fixture_.reset();
  }
  EXPECT_NE(trace_.find("invalid record, 9 bytes"), std::string::npos) << trace_;
}

TEST_F(NamespaceTest, HttpsNeverRedirectsToHttp) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  Start(R"({"ho": {"/down": {"status": 302, "location": "http://web.test/x"},
                   "/up": {"status": 302, "location": "https://web.test/x"}},
            "web": {"/x": {"body": "tls"}}, "plainweb": {"/x": {"body": "plain"}}})");
  plat::HttpRequest r;
  r.service = plat::UrlService::kHttps;
  r.host = "ho.test";
  r.port = 443;
  r.path = "/down";
  // The header to watch: it goes to ho.test and must not be carried on to the redirect's target.
  r.headers = {"X-Api-Key: K"};
  plat::HttpResult res = plat::HttpSend(r, {}, {});
  EXPECT_EQ(res.outcome, plat::HttpOutcome::kInternetError);
  EXPECT_EQ(res.error, "redirect from https to http refused");
  r.path = "/up";
  std::string body;
  res = plat::HttpSend(r, {}, [&](long, const char* d, size_t n) {
    body.append(d, n);
    return true;
  });
  EXPECT_EQ(body, "tls");
  std::string log = fixture_->Log();
  EXPECT_EQ(log.find("plainweb"), std::string::npos);
  // Looks from the first entry of the web listener on, because the earlier entries from ho.test do
  // hold the key header.
  std::string at_web = log.substr(log.find("\"listener\": \"web\""));
  EXPECT_EQ(at_web.find("X-Api-Key"), std::string::npos) << at_web;
}

}  // namespace
}  // namespace lw::launcher
