// The GTK and WebKit page window on a private X server, driven by a small client of the test's own: the
// four ways a page call ends, the close box, and which documents count as ours. Skips when Xvfb cannot
// be started.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gtk_page_dialog.h"
#include "platform/gui/gtk_ui.h"
#include "platform/ui.h"
#include "platform/testing/process_guard.h"
#include "platform/testing/xvfb_server.h"
#include "platform/win_messages.h"

// GTK and WebKit keep process-wide caches that they never free; they are not leaks of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace plat {
namespace {



// One X server and one GTK for the whole program: GTK ends the process when its display goes.
struct Display {
  plat::testing::XvfbServer server;
  std::unique_ptr<Ui> ui;
};
Display* TheDisplay() {
  static Display* d = [] {
    auto* made = new Display;
    if (!made->server.display().empty()) {
      setenv("DISPLAY", made->server.display().c_str(), 1);
      setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      made->ui = MakeGtkUi();
    }
    return made;
  }();
  return d;
}
class DisplayEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete TheDisplay();
    // The browser engine's helper processes end by themselves only once they notice this program has
    // gone, which a loaded machine can delay past the guard's wait: the program ends them itself.
    (void)test_support::EndProcessesBelowSelf();
  }
};
const auto* const kDisplayEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// A client of its own: runs a list of calls once the inline page is there and keeps the results.
class CallingClient : public PageDialogClient {
 public:
  PageRequest request;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<PageCallResult> results;
  bool end_after_calls = true;
  bool refuse_close = false;  // the first close request is refused
  int close_requests = 0;
  std::function<void()> on_done;

  const PageRequest& Request() const override { return request; }
  uintptr_t Handle() const override { return handle_; }
  void OnInitDialog(PageWindow* w) override {
    window_ = w;
    w->StartTimer(50);
  }
  void OnMessage(const Message& m) override {
    if (m.message != WM_TIMER || started_ || window_->Document() != PageDocument::kOurs) return;
    started_ = true;
    Next();
  }
  void OnDestroy() override { window_ = nullptr; }
  void SetCloseValue(i32) override {}
  bool OnCloseRequest() override {
    ++close_requests;
    return !(refuse_close && close_requests == 1);
  }

 private:
  void Next() {
    if (results.size() == calls.size()) {
      if (on_done) on_done();
      if (end_after_calls) window_->EndDialog(1);
      return;
    }
    const auto& [name, arg] = calls[results.size()];
    window_->CallFunction(name, arg, [this](const PageCallResult& r) {
      results.push_back(r);
      Next();
    });
  }
  uintptr_t handle_ = NewPageDialogHandle();
  PageWindow* window_ = nullptr;
  bool started_ = false;
};

class GtkPageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TheDisplay()->server.display().empty()) GTEST_SKIP() << "Xvfb could not be started here";
    ASSERT_NE(TheDisplay()->ui, nullptr);
  }
};

TEST_F(GtkPageWindowTest, ValueNullUndefinedThrownAndMissingAreToldApart) {
  CallingClient c;
  c.request.trusted_origin = "https://site.test";
  c.request.html_parts = {
      "<script>function Val(a) { return 'v:' + a; } function Nul() { return null; } function Und() {}",
      "function Thr() { throw new Error('no'); } var NotFn = 5;</script>"};
  c.calls = {{"Val", "caf\xc3\xa9 \"q\""}, {"Nul", ""}, {"Und", ""}, {"Thr", ""}, {"Missing", ""}, {"NotFn", ""},
             {"alert('x');Val", ""}};
  EXPECT_EQ(TheDisplay()->ui->RunPageDialog(c), 1);
  using O = PageCallOutcome;
  std::vector<O> want = {O::kValue, O::kUnconvertible, O::kValue, O::kScriptError, O::kNoFunction, O::kNoFunction,
                         O::kNoFunction};
  ASSERT_EQ(c.results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(c.results[i].outcome, want[i]) << i;
  EXPECT_EQ(c.results[0].text, "v:caf\xc3\xa9 \"q\"");
  EXPECT_EQ(c.results[2].text, "");
}

// The window manager's close request, as the close box sends it, to the visible windows; counts those
// that carry an icon.
gboolean CloseVisibleWindows(gpointer with_icon) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    if (!gtk_widget_get_visible(GTK_WIDGET(t->data))) continue;
    if (gtk_window_get_icon(GTK_WINDOW(t->data)) != nullptr) ++*static_cast<int*>(with_icon);
    gtk_window_close(GTK_WINDOW(t->data));
  }
  g_list_free(tops);
  return G_SOURCE_REMOVE;
}

TEST_F(GtkPageWindowTest, CloseBoxEndsTheDialogWithTwoAndTheWindowHasItsIcon) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    CallingClient c;
    c.request.trusted_origin = "https://site.test";
    c.request.html_parts = {"<p>open</p><script>function Val(a) { return a; }</script>"};
    c.calls = {{"Val", "x"}};
    c.end_after_calls = false;
    c.refuse_close = refuse;
    int with_icon = 0;
    // Once the call has been answered; a client that refused the first close gets a second one.
    c.on_done = [&with_icon, refuse] {
      g_idle_add(CloseVisibleWindows, &with_icon);
      if (refuse) g_idle_add(CloseVisibleWindows, &with_icon);
    };
    EXPECT_EQ(TheDisplay()->ui->RunPageDialog(c), 2);
    EXPECT_EQ(c.results.size(), 1u);
    EXPECT_EQ(c.close_requests, refuse ? 2 : 1);
    EXPECT_EQ(with_icon, refuse ? 2 : 1);
  }
}

TEST(UriOriginTest, Table) {
  struct Case {
    const char* uri;
    const char* origin;
    bool ours;
  } cases[] = {
      {"https://www.tavelin.com/support/x.htm", "https://www.tavelin.com", true},
      {"HTTPS://WWW.Tavelin.com/", "https://www.tavelin.com", true},
      {"https://www.tavelin.com", "https://www.tavelin.com", true},
      {"https://www.tavelin.com#1,1", "https://www.tavelin.com", true},
      {"https://www.tavelin.com.evil.test/", "https://www.tavelin.com", false},
      {"https://www.tavelin.com:8443/", "https://www.tavelin.com", false},
      {"http://www.tavelin.com/", "https://www.tavelin.com", false},
      {"file:///tmp/x.html", "https://www.tavelin.com", false},
      {"about:blank", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UriHasOrigin(c.uri, c.origin), c.ours) << c.uri;
}

}  // namespace
}  // namespace plat
