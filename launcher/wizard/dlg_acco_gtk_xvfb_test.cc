// The install wizard's dialog with the real GTK window and WebKit view on a private X server: its
// protocol against inline and file pages, closing, Enter and Escape. Skips when Xvfb cannot be started.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/wizard/dlg_acco.h"
#include "platform/gui/gtk_ui.h"
#include "platform/testing/poll_until.h"
#include "platform/testing/process_guard.h"
#include "platform/testing/xvfb_server.h"
#include "platform/win_messages.h"

// GTK and WebKit keep process-wide caches that they never free; they are not leaks of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace lw::launcher {
namespace {



// One X server and one GTK for the whole test program: GTK ends the process when its display goes.
struct Display {
  plat::testing::XvfbServer server;
  std::unique_ptr<plat::Ui> ui;
};
Display* TheDisplay() {
  static Display* d = [] {
    auto* made = new Display;
    if (!made->server.display().empty()) {
      setenv("DISPLAY", made->server.display().c_str(), 1);
      setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      made->ui = plat::MakeGtkUi();
    }
    return made;
  }();
  return d;
}
class DisplayEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete TheDisplay();  // stops the server; no GTK call follows
    // The browser engine's helper processes end by themselves only once they notice this program has
    // gone, which a loaded machine can delay past the guard's wait: the program ends them itself.
    (void)plat::test_support::EndProcessesBelowSelf();
  }
};
const auto* const kDisplayEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

class PageXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TheDisplay()->server.display().empty()) GTEST_SKIP() << "Xvfb could not be started here";
    ASSERT_NE(TheDisplay()->ui, nullptr);
    ui_ = TheDisplay()->ui.get();
    g_nLastRequestId = 0;
  }
  void TearDown() override {
    if (closer_.joinable()) closer_.join();
  }
  // Posts WM_CLOSE to the dialog, as a worker would (the dialog outlives the run), once it has begun
  // `calls` more page calls: each begins after the one before it has looked at the document, so the
  // page had every chance to be called.
  void CloseAfterPageCalls(const DlgAcco& dlg, int calls) {
    plat::MessageQueue* queue = &plat::ThisThreadQueue();
    uintptr_t handle = dlg.Handle();
    const i32 target = g_nPageCalls.load() + calls;
    closer_ = std::thread([queue, handle, target] {
      plat::test_support::PollUntil([&] { return g_nPageCalls.load() >= target; }, std::chrono::seconds(60),
                                    std::chrono::milliseconds(5));
      PostClose(queue, handle);
    });
  }
  static void PostClose(plat::MessageQueue* queue, uintptr_t handle) {
    plat::Message m;
    m.hwnd = handle;
    m.message = plat::WM_CLOSE;
    queue->Post(m);
  }
  // A dialog showing `script` in an inline page, with the warning page's first call.
  std::unique_ptr<DlgAcco> Dialog(const std::string& script) {
    auto dlg = std::make_unique<DlgAcco>(&choice_, [this](std::unique_ptr<ServerRequest> r) {
      users_.push_back(r->m_strUser);
      if (on_request_) on_request_();
    });
    dlg->m_request.title = "Page Test";
    dlg->m_request.trusted_origin = "https://site.test";
    dlg->m_request.html_parts = {"<html><body><p>page</p><script>", script, "</script></body></html>"};
    dlg->QueuePageCall("PgmCall|{ \"Text\":\"check\"}", 3);
    return dlg;
  }

  plat::Ui* ui_ = nullptr;
  std::thread closer_;
  InstallChoice choice_;
  std::vector<std::string> users_;
  std::function<void()> on_request_;
};

TEST_F(PageXvfbTest, InlinePageIsCheckedOnEveryTickAndItsCloseRequestGivesOne) {
  auto dlg = Dialog(
      "var n = 0;"
      "function PgmCall(a) { n++; return n >= 3 ? 'closedialog=1' : 'user=' + n + '|' + a; }");
  EXPECT_EQ(ui_->RunPageDialog(*dlg), 2);
  EXPECT_EQ(dlg->m_nCloseValue, 1);
  std::vector<std::string> want = {"1|{ \"Text\":\"check\"}", "2|{ \"Text\":\"check\"}", ""};
  EXPECT_EQ(users_, want);
}

TEST_F(PageXvfbTest, ClosingLeavesTheCloseValueAtZero) {
  auto dlg = Dialog("var n = 0; function PgmCall(a) { n++; return 'user=' + n; }");
  // Closed from outside once the page has answered twice: however slow the page is to load, it was
  // answering all along and never asked to close.
  plat::MessageQueue* queue = &plat::ThisThreadQueue();
  const uintptr_t handle = dlg->Handle();
  on_request_ = [this, queue, handle] {
    if (users_.size() == 2) PostClose(queue, handle);
  };
  EXPECT_EQ(ui_->RunPageDialog(*dlg), 2);
  EXPECT_EQ(dlg->m_nCloseValue, 0);
  EXPECT_GE(users_.size(), 2u);
}

TEST_F(PageXvfbTest, EnterAndEscapeReachNeitherTheDialogNorThePage) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  // The page closes itself once the letter arrives, reporting every key it saw on the way.
  auto dlg = Dialog(
      "var n = 0, keys = [];"
      "document.addEventListener('keydown', function (e) { keys.push(e.key); });"
      "function PgmCall(a) { n++; return keys.indexOf('a') >= 0 ? 'user=' + keys.join(',') + '\\nclosedialog=1'"
      "  : 'user=' + n + ':' + keys.join(','); }");
  dlg->m_request.title = "Key Test";
  // The keys go once the page has answered a first call, so its listener is in place. Focusing a window
  // the server has not yet mapped fails and sends nothing; that is tried again, within a bound.
  pid_t xdotool = -1;
  on_request_ = [&xdotool] {
    if (xdotool != -1) return;
    xdotool = plat::testing::SpawnQuiet(
        {"/bin/sh", "-c",
         "n=0; until xdotool search --sync --onlyvisible --name '^Key Test$' windowfocus --sync "
         "key --clearmodifiers Return Escape KP_Enter a; do n=$((n + 1)); [ $n -lt 300 ] || exit 1; sleep 0.2; done"});
  };
  EXPECT_EQ(ui_->RunPageDialog(*dlg), 2);
  ASSERT_GT(xdotool, 0);
  waitpid(xdotool, nullptr, 0);
  EXPECT_EQ(dlg->m_nCloseValue, 1);  // ended by the page, not by a key
  ASSERT_FALSE(users_.empty());
  EXPECT_EQ(users_.back(), "a") << ::testing::PrintToString(users_);
}

TEST_F(PageXvfbTest, FilePageIsNeverCalled) {
  std::string path = std::filesystem::temp_directory_path() / ("page_xvfb_" + std::to_string(getpid()) + ".html");
  std::ofstream(path) << "<html><script>function PgmCall(a) { return 'closedialog=1'; }</script></html>";
  auto dlg = Dialog("");
  dlg->m_request.html_parts.clear();
  dlg->m_request.url = "file://" + path;
  CloseAfterPageCalls(*dlg, 3);
  EXPECT_EQ(ui_->RunPageDialog(*dlg), 2);
  std::filesystem::remove(path);
  EXPECT_EQ(dlg->m_nCloseValue, 0);
  EXPECT_TRUE(users_.empty());
}

}  // namespace
}  // namespace lw::launcher
