/*
 * Runs the page-request worker's code against a local HTTP fixture and checks what it sends,
 * lists, traces and replies. The fixture class wires one found list, one install choice and a
 * locked trace buffer into the network settings handed to ServerLogin and PageRequestThread, and
 * each test then inspects those shared objects and the fixture's request log. Tests that need
 * other server behaviour swap the routes before making a request. PageRequestThread is called
 * directly on the test's own thread, so its effects can be checked as soon as it returns.
 */
#include "launcher/testing/hooks/launcher_test_access.h"
#include "launcher/wizard/server_login.h"

#include <gtest/gtest.h>

#include <mutex>

#include "launcher/wizard/install_net.h"
#include "launcher/wizard/internal/net_test_util.h"
#include "launcher/wizard/trace_mask.h"
#include "records/client/qorn_lib_client.h"
#include "tools/http_fixture/http_fixture_process.h"

namespace lw::launcher {
namespace {

// An install list: three lanes, the second without a name.
std::string LoginListHex() {
  records::QornLibClient list;
  list.StartRecord("DATS");
  const char* names[] = {"Lane A", nullptr, "Lane <C>"};
  // Field 100 counts from 1 and field 700 from 40, so the lanes carry 1/40, 2/41 and 3/42. A
  // listed entry can thus be traced back to its lane even though the unnamed one in the middle
  // drops out.
  for (i32 i = 0; i < 3; ++i) {
    records::QornLibClient lane;
    lane.StartRecord("LANE");
    if (names[i] != nullptr) lane.AddCString(101, names[i]);
    lane.AddLong(100, i + 1);
    lane.AddLong(700, 40 + i);
    // 59 characters, more than the 49 a listed lane keeps, so the cut is exercised.
    lane.AddCString(109, "lanepw-0123456789-0123456789-0123456789-0123456789-overlong");
    list.EmbedRecord(&lane);
  }
  return testing::RecordHex(list);
}

// Holds the server, the lists and the settings that every test shares. The settings keep the
// addresses of the found list and the choice, so those two are declared before them and are
// destroyed after them.
class ServerLoginTest : public ::testing::Test {
 protected:
  // The Register route demands a login and returns the lane list; the second route is a plain body
  // for the probe. The list is spliced into the JSON as hex because a record is binary.
  ServerLoginTest()
      : fixture_(HTTP_FIXTURE, R"([{"name": "store"}])",
                 R"({"store": {"/OpenApi2_123/Lane/Register": {"auth": {"user": "u1", "pass": "s3cret:pw"},
                                                                "body_hex": ")" +
                     LoginListHex() + R"("}, "/qorn/j/idqy": {"body": "up"}}})") {
    net_ = testing::TestLimits({});
    net_.found = &found_;
    net_.choice = &choice_;
    // Collects the lines under a lock, one per row, so that tests can search the whole trace as a
    // single string.
    net_.trace = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(trace_lock_);
      trace_ += line + "\n";
    };
    // The probe that follows a failed list must reach the fixture's own port, which is known only
    // once the fixture runs.
    net_.probe_ports = {fixture_.Port("store")};
  }
  // Builds a connect request whose login matches the Register route. The password contains a
  // colon, so the credentials become "u1:s3cret:pw" and only the first colon separates user from
  // password.
  ServerRequest StoreRequest(const std::string& knsystem) {
    ServerRequest r;
    r.m_nOp = kRequestConnect;
    r.m_strServer = "127.0.0.1:" + std::to_string(fixture_.Port("store"));
    r.m_strUser = "u1";
    r.m_strPass = "s3cret:pw";
    r.m_strKnSystem = knsystem;
    return r;
  }
  // Returns a copy made under the lock, so the caller can search it while further lines are added.
  std::string Trace() {
    std::lock_guard<std::mutex> lock(trace_lock_);
    return trace_;
  }

  lwtest::HttpFixtureProcess fixture_;
  FoundList found_;
  InstallChoice choice_;
  InstallNet net_;
  std::mutex trace_lock_;
  std::string trace_;
};

// Follows one successful login from the request to the found list, the HTTP log and the trace.
TEST_F(ServerLoginTest, StoreRegisterAnswersTheChallengeAndListsNamedLanes) {
  ServerRequest request = StoreRequest("_123");
  records::QornLibClient result;
  ASSERT_EQ(ServerLogin(net_, request, &result), 1) << Trace();
  std::string json = ReplyJson(&result);
  EXPECT_NE(json.find("\"HttpResponse\":200,\"Port\":" + std::to_string(fixture_.Port("store"))), std::string::npos)
      << json;

  // Three lanes came back, but the one without a name is not listed. Position 1 therefore holds
  // the lane numbered 3.
  ASSERT_EQ(found_.m_arrFound.size(), 2u);
  const WorkPos* a = found_.m_arrFound[0];
  EXPECT_EQ(a->m_nKind.load(), kPosNetwork);
  EXPECT_EQ(a->m_strName, "Lane A");
  EXPECT_EQ(a->m_nInstallId, 1);
  EXPECT_EQ(a->m_nUserInterface, 40);
  // The entry's buffer has 50 characters, the last of them for the terminator.
  EXPECT_EQ(std::string(a->m_szPassword).size(), 49u);
  EXPECT_EQ(a->m_strScheme, "http://");
  EXPECT_EQ(a->m_strHost, "127.0.0.1");
  EXPECT_EQ(a->m_nPort, static_cast<i32>(fixture_.Port("store")));
  EXPECT_EQ(a->m_strUser, "u1");
  EXPECT_EQ(a->m_strPass, "s3cret:pw");
  // The request said "_123": the path keeps a single underscore, while the entry stores the number
  // without it.
  EXPECT_EQ(a->m_strKnSystem, "123");
  EXPECT_EQ(a->m_nFlags & 2, 0);
  EXPECT_EQ(found_.m_arrFound[1]->m_strName, "Lane <C>");
  EXPECT_EQ(found_.m_arrFound[1]->m_nInstallId, 3);

  // The first register goes without credentials, the answer to the challenge with them.
  std::string log = fixture_.Log();
  size_t first = log.find("/OpenApi2_123/Lane/Register");
  // Searching from first + 1 finds the repeated request, and the text between the two hits is what
  // was logged for the first one.
  size_t second = log.find("/OpenApi2_123/Lane/Register", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(log.substr(first, second - first).find("Authorization"), std::string::npos);
  EXPECT_NE(log.find("\"Authorization\", \"Basic " + Base64Encode("u1:s3cret:pw") + "\""), std::string::npos);
  // The date the program was built on, which may differ from the day this test was built.
  EXPECT_NE(log.find("\"User-Agent\", \"" + UserAgentDateOnly().substr(12) + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"Content-Type\", \"application/vnd.tavelin.qorn\""), std::string::npos);
  EXPECT_EQ(log.find("X-Api-Key"), std::string::npos);

  std::string trace = Trace();
  EXPECT_NE(trace.find("Trying /OpenApi2_123/Lane/Register host=127.0.0.1 Port=" +
                       std::to_string(fixture_.Port("store")) + " Flags=0"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Found Lane A ndx=1"), std::string::npos);
  EXPECT_NE(trace.find("Request: POST"), std::string::npos);
  // The password must not show up in the trace either as typed or inside the Base64 of the login,
  // although the request itself is traced.
  for (const std::string& secret : {std::string("s3cret:pw"), Base64Encode("u1:s3cret:pw")}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
  }
}

// "123" and "_123" must both give "/OpenApi2_123/...", with no doubled underscore, and an empty
// number gives "/OpenApi2/..." without a suffix. The 404 makes each call return 0, yet the result
// still carries the status for the page.
TEST_F(ServerLoginTest, RetailerNumberFormsGiveOnePath) {
  fixture_.SetRoutes(R"({"store": {"*": {"status": 404}}})");
  for (const char* knsystem : {"123", "_123", ""}) {
    ServerRequest request = StoreRequest(knsystem);
    records::QornLibClient result;
    EXPECT_EQ(ServerLogin(net_, request, &result), 0);
    std::string json = ReplyJson(&result);
    EXPECT_NE(json.find("\"HttpResponse\":404"), std::string::npos) << json;
  }
  std::string log = fixture_.Log();
  EXPECT_NE(log.find("\"/OpenApi2_123/Lane/Register\""), std::string::npos);
  EXPECT_EQ(log.find("__123"), std::string::npos);
  EXPECT_NE(log.find("\"/OpenApi2/Lane/Register\""), std::string::npos);
  EXPECT_NE(Trace().find("Fall Out Zun Scan"), std::string::npos);
  EXPECT_TRUE(found_.m_arrFound.empty());
}

// The return value reflects the HTTP status, not the body: an unreadable list under a success
// status still gives 1 but adds no entry. The 20 hex digits are the 10 bytes named in the trace.
TEST_F(ServerLoginTest, InvalidListBodyFindsNothing) {
  fixture_.SetRoutes(R"({"store": {"*": {"body_hex": "4441545300ffffff0000"}}})");
  ServerRequest request = StoreRequest("1");
  records::QornLibClient result;
  EXPECT_EQ(ServerLogin(net_, request, &result), 1);
  EXPECT_TRUE(found_.m_arrFound.empty());
  EXPECT_NE(Trace().find("invalid record, 10 bytes"), std::string::npos) << Trace();
}

TEST_F(ServerLoginTest, WorkerAnswersOnlyTheLatestRequestAndProbesAfterAFailedList) {
  DlgAcco dialog(&choice_, nullptr);
  // Register refused with 404, probe answers: TaskPerformed 3 with the probe's record.
  fixture_.SetRoutes(R"({"store": {"/qorn/j/idqy": {"body": "up"}}})");
  // Only a request whose id equals this value may reply. The one with id 6 still returns 1 but
  // queues nothing, which is why a single reply is expected after two calls.
  g_nLastRequestId = 7;
  auto older = std::make_unique<ServerRequest>(StoreRequest("1"));
  older->m_nId = 6;
  auto latest = std::make_unique<ServerRequest>(StoreRequest("1"));
  latest->m_nId = 7;
  EXPECT_EQ(PageRequestThread(net_, std::move(older)), 1u);
  EXPECT_EQ(PageRequestThread(net_, std::move(latest)), 1u);
  std::vector<std::string> replies = lw::launcher::DlgAccoTestAccess::QueuedReplies(dialog);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("\"Opcode\":1,\"TaskPerformed\":3"), std::string::npos) << replies[0];
  EXPECT_NE(replies[0].find("\"HttpResponse\":200"), std::string::npos) << replies[0];

  // Nothing answers: TaskPerformed 1 with the register's record.
  fixture_.SetRoutes("{}");
  auto again = std::make_unique<ServerRequest>(StoreRequest("1"));
  again->m_nId = 7;
  PageRequestThread(net_, std::move(again));
  replies = lw::launcher::DlgAccoTestAccess::QueuedReplies(dialog);
  // The queue is not emptied by reading it, so the counts add up over the test: the new reply is
  // at position 1.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[1].find("\"TaskPerformed\":1"), std::string::npos) << replies[1];
  EXPECT_NE(replies[1].find("\"HttpResponse\":404"), std::string::npos) << replies[1];

  // An empty server sends nothing and answers nothing.
  size_t before = fixture_.Log().size();
  auto empty = std::make_unique<ServerRequest>();
  empty->m_nOp = kRequestConnect;
  empty->m_nId = 7;
  EXPECT_EQ(PageRequestThread(net_, std::move(empty)), 1u);
  EXPECT_EQ(lw::launcher::DlgAccoTestAccess::QueuedReplies(dialog).size(), 2u);
  EXPECT_EQ(fixture_.Log().size(), before);
  auto other = std::make_unique<ServerRequest>();
  // 9 is neither the connect nor the install opcode, so the worker returns 0.
  other->m_nOp = 9;
  EXPECT_EQ(PageRequestThread(net_, std::move(other)), 0u);
}

// The list holds one entry, at position 0. Index 1 is past its end, -1 means nothing is chosen,
// and only 0 may start an install; the worker returns 1 in all three cases.
TEST_F(ServerLoginTest, InstallStartsOnlyForAListedEntry) {
  DlgAcco dialog(&choice_, nullptr);
  std::vector<WorkPos*> started;
  net_.start_install = [&](WorkPos* entry) { started.push_back(entry); };
  auto* entry = new WorkPos;
  entry->m_strName = "Lane \"A\"";
  // The list takes ownership and deletes the entry in its destructor, so the test must not.
  found_.AddFoundPos(entry);
  for (i32 index : {1, -1, 0}) {
    choice_.m_nInstallIndex = index;
    auto request = std::make_unique<ServerRequest>();
    request->m_nOp = kRequestInstall;
    EXPECT_EQ(PageRequestThread(net_, std::move(request)), 1u);
    // A position the list does not hold frees the index again, so the page can ask anew.
    if (index == 1) {
      EXPECT_EQ(choice_.m_nInstallIndex.load(), -1);
    }
  }
  ASSERT_EQ(started.size(), 1u);
  // The installer gets the listed entry itself, not a copy.
  EXPECT_EQ(started[0], entry);
}

}  // namespace
}  // namespace lw::launcher
