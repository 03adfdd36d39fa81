#include "launcher/wizard/dlg_acco.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "launcher/wizard/json_escape.h"
#include "launcher/wizard/page_answer.h"
#include "records/client/qorn_lib_client.h"

namespace lw::launcher {
namespace {

// A page window without a browser: calls are answered by a table, asynchronous work waits in a list
// that the test runs, and posted messages travel through the thread's real queue.
class FakeWindow : public plat::PageWindow {
 public:
  plat::PageDocument document = plat::PageDocument::kOurs;
  std::map<std::string, plat::PageCallResult> answers;  // by function name; absent: empty text
  std::vector<std::string> calls;                       // "name|argument" as the page saw them
  std::deque<std::function<void()>> work;
  std::vector<i32> timer_periods;
  std::vector<std::string> notices;
  std::deque<std::string> folders;  // picker answers; empty: cancelled
  i32 end_result = 0;
  i32 waits = 0;
  std::function<void()> on_call;  // runs while a call is in flight

  void StartTimer(i32 period_ms) override { timer_periods.push_back(period_ms); }
  plat::PageDocument Document() override { return document; }
  void CallFunction(const std::string& name, const std::string& argument,
                    std::function<void(const plat::PageCallResult&)> done) override {
    calls.push_back(name + "|" + argument);
    plat::PageCallResult r;
    r.outcome = plat::PageCallOutcome::kValue;
    if (answers.count(name)) r = answers[name];
    if (on_call) on_call();
    work.push_back([r, done] { done(r); });
  }
  void After(i32, std::function<void()> fn) override {
    ++waits;
    work.push_back(std::move(fn));
  }
  bool PickFolder(std::string* path) override {
    if (folders.empty()) return false;
    *path = folders.front();
    folders.pop_front();
    return true;
  }
  void ShowNotice(const std::string& text) override { notices.push_back(text); }
  void EndDialog(i32 result) override { end_result = result; }

  void Answer(const std::string& name, const std::string& text) {
    answers[name] = {plat::PageCallOutcome::kValue, text};
  }
};

class DlgAccoTest : public ::testing::Test {
 protected:
  DlgAccoTest() : dlg(&choice, [this](std::unique_ptr<ServerRequest> r) { requests.push_back(*r); }) {
    g_nLastRequestId = 0;
    g_nPageCalls = 1;  // past the process's first call
    dlg.m_request.url = "https://site.test/page.htm";
    dlg.OnInitDialog(&window);
  }
  ~DlgAccoTest() override { dlg.OnDestroy(); }

  // Delivers posted messages and runs the window's pending work until nothing is left.
  void Settle() {
    for (int round = 0; round < 1000; ++round) {
      std::vector<plat::Message> held;
      plat::DispatchPageDialogMessages(dlg, window, &held);
      EXPECT_TRUE(held.empty());
      if (window.work.empty()) {
        plat::Message m;
        if (!plat::ThisThreadQueue().Peek(&m)) return;
        plat::ThisThreadQueue().Post(m);
        continue;
      }
      auto fn = std::move(window.work.front());
      window.work.pop_front();
      fn();
    }
    ADD_FAILURE() << "the dialog never settled";
  }
  void Tick() {
    plat::Message m;
    m.message = plat::WM_TIMER;
    dlg.OnMessage(m);
    Settle();
  }

  InstallChoice choice;
  std::vector<ServerRequest> requests;
  FakeWindow window;
  DlgAcco dlg;
};

TEST(PageAnswerTest, LinesKeysAndValues) {
  struct Case {
    const char* answer;
    const char* user;
    const char* server;
  } cases[] = {
      {"user=x", "x", ""},
      {"user:x", "x", ""},
      {"user:=x", "=x", ""},
      {"USER=x", "x", ""},
      {"user=x\r\nserver=s\r", "x\r", "s\r"},  // a CR stays on the value
      {"user", "", ""},                         // no separator: the whole line is the key
      {"user=a\nuser=b", "b", ""},              // the later line wins
      {"users=a\nserver=h=1", "", "h=1"},       // only the first separator splits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    PageAnswer a = ParsePageAnswer(c.answer);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.server, c.server);
  }
  PageAnswer cmd = ParsePageAnswer("finddir\ncloseDialog=2\nclosedialog=0\nclosedialog=-3\nclosedialog=x");
  ASSERT_EQ(cmd.actions.size(), 2u);
  EXPECT_EQ(cmd.actions[0].command, PageAnswer::Command::kFindDir);
  EXPECT_EQ(cmd.actions[1].value, 2);
}

TEST(PageAnswerTest, DecimalsAndCallSplit) {
  EXPECT_EQ(PageDecimal("  42x"), 42);
  EXPECT_EQ(PageDecimal("-7"), -7);
  EXPECT_EQ(PageDecimal("+3"), 3);
  EXPECT_EQ(PageDecimal("x1"), 0);
  EXPECT_EQ(PageDecimal(""), 0);
  EXPECT_EQ(PageDecimal("99999999999999999999"), 2147483647);
  std::string name, arg;
  SplitPageCall("PgmCall|{\"a\":\"b|c\"}", &name, &arg);
  EXPECT_EQ(name, "PgmCall");
  EXPECT_EQ(arg, "{\"a\":\"b|c\"}");
  SplitPageCall("PgmStatus", &name, &arg);
  EXPECT_EQ(name, "PgmStatus");
  EXPECT_EQ(arg, "");
}

TEST(JsonEscapeTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text 1-9~", "plain text 1-9~"},
      {"\"", "\\u0022"},
      {"\t", "\\u0009"},
      {"a\nb\rc", "a\\nb\\rc"},
      {"back\\slash", "back\\\\slash"},
      {"\x7f", "\x7f"},
      {"\xe9", "\\u00e9"},                     // a lone byte above 127
      {"caf\xc3\xa9", "caf\\u00e9"},           // UTF-8 e-acute is one code point, not two bytes
      {"\xe2\x82\xac", "\\u20ac"},             // euro sign
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},  // above U+FFFF: a surrogate pair
      {"\xc3(", "\\u00c3("},                   // a broken sequence: bytes as they are
      {"\xc0\x80", "\\u00c0\\u0080"},          // overlong
      {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},  // a surrogate in UTF-8
      {"\xe2\x82", "\\u00e2\\u0082"},          // cut short
      {std::string("a\0b", 3), "a\\u0000b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JsonEscape(c.in), c.out);
  }
}

TEST_F(DlgAccoTest, EachNewAnswerStartsOneNumberedRequest) {
  dlg.QueuePageCall("PgmCall|{ \"Text\":\"check\"}", 1);
  window.Answer("PgmCall", "user=u\npass=p\nserver=https://ho.test\nknsystem=12\ninstallfolder=/f");
  Settle();
  Tick();  // the same answer again: not read again
  Tick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].m_nId, 1);
  EXPECT_EQ(requests[0].m_nOp, kRequestConnect);
  EXPECT_EQ(requests[0].m_strUser, "u");
  EXPECT_EQ(requests[0].m_strPass, "p");
  EXPECT_EQ(requests[0].m_strServer, "https://ho.test");
  EXPECT_EQ(requests[0].m_strKnSystem, "12");
  EXPECT_EQ(requests[0].m_strFolder, "/f");
  EXPECT_EQ(requests[0].m_nTaskPerformed, 0);
  EXPECT_EQ(window.calls.size(), 3u);

  window.Answer("PgmCall", "user=v");
  Tick();
  window.Answer("PgmCall", "");  // nothing to say: nothing happens
  Tick();
  window.Answer("PgmCall", "user=u\npass=p\nserver=https://ho.test\nknsystem=12\ninstallfolder=/f");
  Tick();  // differs from the last answer: read again
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].m_nId, 2);
  EXPECT_EQ(requests[2].m_nId, 3);
  EXPECT_EQ(requests[1].m_strUser, "v");
}

TEST_F(DlgAccoTest, SecondInstallAnswerWhileOneIsChosenStartsNothing) {
  dlg.QueuePageCall("PgmCall|{}", 1);
  window.Answer("PgmCall", "installindex=3\ninstallfolder=/opt/TavelinX/Pos/");
  Settle();
  window.Answer("PgmCall", "installindex=4\ninstallfolder=/elsewhere/");
  Tick();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].m_nOp, kRequestInstall);
  EXPECT_EQ(choice.m_nInstallIndex.load(), 3);
  EXPECT_EQ(choice.m_strInstallFolder, "/opt/TavelinX/Pos/");
  // Once the install has ended a new one can be chosen.
  choice.m_nInstallIndex = -1;
  window.Answer("PgmCall", "installindex=x");
  Tick();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(choice.m_nInstallIndex.load(), 0);  // not a number: index 0
  EXPECT_EQ(requests[1].m_nId, 2);
}

TEST_F(DlgAccoTest, CloseDialogValues) {
  struct Case {
    const char* answer;
    i32 close_value;
    i32 end_result;
  } cases[] = {{"closedialog=0", 0, 0}, {"closedialog=-3", 0, 0}, {"closedialog=x", 0, 0},
               {"CLOSEDIALOG:1", 1, 2}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    dlg.QueuePageCall("PgmCall|{}", 0);
    window.Answer("PgmCall", c.answer);
    Settle();
    EXPECT_EQ(dlg.m_nCloseValue, c.close_value);
    EXPECT_EQ(window.end_result, c.end_result);
    EXPECT_EQ(requests.size(), ++n);  // every new answer still starts its request
  }
}

TEST_F(DlgAccoTest, FindDirRepliesWithTheChosenFolder) {
  window.folders.push_back("/d/pos");
  dlg.QueuePageCall("PgmCall|{}", 0);
  window.Answer("PgmCall", "finddir");
  Settle();
  ASSERT_EQ(window.calls.size(), 2u);
  // The record renderer writes '/' as "\/" (valid JSON, and safe inside a script element).
  EXPECT_EQ(window.calls[1], "PgmScan|{ \"data\": {\"TaskPerformed\":8,\"Folder\":\"\\/d\\/pos\"}}");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].m_nOp, kRequestConnect);
  EXPECT_EQ(requests[0].m_strServer, "");
  // A cancelled picker sends nothing.
  dlg.QueuePageCall("PgmCall|{}", 0);
  window.Answer("PgmCall", "finddir\n");
  Settle();
  EXPECT_EQ(window.calls.size(), 3u);
}

TEST_F(DlgAccoTest, OnlyTheLatestRequestsReplyReachesThePage) {
  dlg.QueuePageCall("PgmCall|{}", 0);
  window.Answer("PgmCall", "server=a");
  Settle();
  dlg.QueuePageCall("PgmCall|{}", 0);
  window.Answer("PgmCall", "server=b");
  Settle();
  ASSERT_EQ(requests.size(), 2u);
  requests[0].m_nTaskPerformed = 1;
  requests[1].m_nTaskPerformed = 3;
  records::QornLibClient result;
  result.StartRecord("DATS");
  result.AddLong(1, 7);
  dlg.QueueReply(requests[0], &result);  // superseded
  dlg.QueueReply(requests[1], &result);
  Settle();
  ASSERT_EQ(window.calls.size(), 3u);
  EXPECT_EQ(window.calls[2],
            "PgmScan|{ \"data\": {\"Opcode\":1,\"TaskPerformed\":3,\"DATS\":[ \n{\"f1\":7}\n]}}");
}

TEST_F(DlgAccoTest, ForeignDocumentsAreNeverCalledNorRead) {
  window.document = plat::PageDocument::kForeign;
  dlg.QueuePageCall("PgmCall|{}", 1);
  Settle();
  Tick();
  EXPECT_TRUE(window.calls.empty());
  // A document that changes while the call runs: the answer is dropped.
  window.document = plat::PageDocument::kOurs;
  window.Answer("PgmCall", "closedialog=1");
  window.on_call = [this] { window.document = plat::PageDocument::kForeign; };
  Tick();
  EXPECT_EQ(window.calls.size(), 1u);
  EXPECT_EQ(dlg.m_nCloseValue, 0);
  EXPECT_TRUE(requests.empty());
}

TEST_F(DlgAccoTest, DocumentWaitsAndOutcomes) {
  // No document: one wait of 100 ms for the process's first call, four for any other, then the call
  // is skipped; a reply to the page waits up to a hundred times.
  window.document = plat::PageDocument::kNone;
  g_nPageCalls = 0;
  dlg.QueuePageCall("PgmCall|{}", 0);
  Settle();
  EXPECT_EQ(window.waits, 1);
  dlg.QueuePageCall("PgmCall|{}", 0);
  Settle();
  EXPECT_EQ(window.waits, 5);
  g_nLastRequestId = 0;
  ServerRequest r;
  r.m_nOp = kRequestConnect;
  dlg.QueueReply(r, nullptr);  // request 0 is the latest while none has been made
  Settle();
  EXPECT_EQ(window.waits, 105);
  EXPECT_TRUE(window.calls.empty());

  window.document = plat::PageDocument::kOurs;
  window.answers["PgmCall"] = {plat::PageCallOutcome::kUnconvertible, ""};
  dlg.QueuePageCall("PgmCall|{}", 0);
  Settle();
  EXPECT_EQ(window.notices.size(), 1u);
  window.answers["PgmCall"] = {plat::PageCallOutcome::kScriptError, "user=x"};
  dlg.QueuePageCall("PgmCall|{}", 0);
  window.answers["PgmInstall"] = {plat::PageCallOutcome::kNoFunction, "user=x"};
  dlg.QueuePageCall("PgmInstall|{}", 0);
  Settle();
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(window.notices.size(), 1u);
}

TEST_F(DlgAccoTest, QueuedCallsRunOnceInOrderAndTheCurrentCallOnEveryTick) {
  dlg.QueuePageCall("PgmCall|cur", 1 | 2);  // before the window: no timer, no post
  EXPECT_TRUE(window.timer_periods.empty());
  dlg.QueuePageCall("PgmCall|a", 0);
  dlg.QueuePageCall("PgmInstall|b", 0);
  Settle();
  Tick();
  Tick();
  std::vector<std::string> want = {"PgmCall|a", "PgmInstall|b", "PgmCall|cur", "PgmCall|cur"};
  EXPECT_EQ(window.calls, want);
  // A current call set after the window exists starts the timer at 1000 ms only when there was none.
  EXPECT_TRUE(window.timer_periods.empty());
  DlgAcco other(&choice, nullptr);
  FakeWindow w2;
  other.OnInitDialog(&w2);
  other.QueuePageCall("PgmCall|x", 1);
  other.QueuePageCall("PgmCall|y", 1);
  std::vector<plat::Message> held;
  plat::DispatchPageDialogMessages(other, w2, &held);
  EXPECT_EQ(w2.timer_periods, std::vector<i32>{1000});
  other.OnDestroy();
}

TEST_F(DlgAccoTest, TickMeetingACallInFlightIsDropped) {
  dlg.QueuePageCall("PgmCall|cur", 1);
  window.on_call = [this] {
    plat::Message m;
    m.message = plat::WM_TIMER;
    dlg.OnMessage(m);
    dlg.OnMessage(m);
  };
  Settle();
  // The post ran the call once; the ticks during it were dropped.
  EXPECT_EQ(window.calls.size(), 1u);
}

TEST_F(DlgAccoTest, IssuesGoToTheDialogTheWizardPointerNames) {
  dlg.AddIssue("disk \"full\"");
  Settle();
  ASSERT_EQ(window.calls.size(), 1u);
  EXPECT_EQ(window.calls[0], "PgmInstall|{\"Issue\": \"disk \\u0022full\\u0022\"}");
  EXPECT_EQ(dlg.IssueCount(), 1u);
  EXPECT_TRUE(WithWizard([](DlgAcco&) {}));
}

TEST(WizardPointerTest, ClearedWhenTheDialogGoes) {
  InstallChoice choice;
  {
    DlgAcco dlg(&choice, nullptr);
    EXPECT_TRUE(WithWizard([&](DlgAcco& d) { EXPECT_EQ(&d, &dlg); }));
    dlg.QueuePageCall("PgmCall|{}", 0);  // a late post: dropped with the dialog
  }
  EXPECT_FALSE(WithWizard([](DlgAcco&) {}));
  plat::Message m;
  EXPECT_FALSE(plat::ThisThreadQueue().Peek(&m));
}

}  // namespace
}  // namespace lw::launcher
