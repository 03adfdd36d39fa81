#include "launcher/wizard/install_runner.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <algorithm>
#include <deque>

#include "launcher/wizard/run_wizard.h"
#include "platform/testing/poll_until.h"

namespace lw::launcher {
namespace {

// A page window without a browser: every call is answered with empty text, later, on this thread.
class QuietWindow : public plat::PageWindow {
 public:
  std::deque<std::function<void()>> work;
  std::vector<std::string> calls;
  i32 end_result = 0;
  std::atomic<bool>* noticed = nullptr;
  void StartTimer(i32) override {}
  plat::PageDocument Document() override { return plat::PageDocument::kOurs; }
  void CallFunction(const std::string& name, const std::string& argument,
                    std::function<void(const plat::PageCallResult&)> done) override {
    calls.push_back(name + "|" + argument);
    work.push_back([done] { done({plat::PageCallOutcome::kValue, ""}); });
  }
  void After(i32, std::function<void()> fn) override { work.push_back(std::move(fn)); }
  bool PickFolder(std::string*) override { return false; }
  void ShowNotice(const std::string&) override {
    if (noticed != nullptr) *noticed = true;
  }
  void EndDialog(i32 result) override { end_result = result; }
};

// A user interface whose page dialog runs the real message dispatch on this thread, and whose boxes
// are answered from a list, noting the thread and whether the dialog was still open.
class LoopUi : public plat::Ui {
 public:
  std::deque<i32> answers;
  std::vector<std::string> boxes;
  std::vector<bool> box_on_ui_thread;
  std::vector<bool> box_while_open;
  std::vector<std::string> page_calls;
  std::function<void()> on_open;  // runs once the window exists
  bool open = false;
  std::atomic<bool> noticed{false};  // the dialog showed a notice

  i32 MessageBox(const std::string& text, u32) override {
    boxes.push_back(text);
    box_on_ui_thread.push_back(std::this_thread::get_id() == ui_thread_);
    box_while_open.push_back(open);
    i32 a = answers.empty() ? plat::IDCANCEL : answers.front();
    if (!answers.empty()) answers.pop_front();
    return a;
  }
  i32 ErrorDialog(const std::string&, const std::string&, bool) override { return plat::kErrorDialogExit; }
  void DestroyWindow(uintptr_t) override {}
  i32 RunMessageLoop(plat::App&) override { return 0; }
  i32 RunPageDialog(plat::PageDialogClient& client) override {
    QuietWindow window;
    window.noticed = &noticed;
    client.OnInitDialog(&window);
    open = true;
    if (on_open) on_open();
    std::vector<plat::Message> held;
    // Bounded: a dialog nobody closes within ten seconds fails the test.
    for (int round = 0; round < 10000 && window.end_result == 0; ++round) {
      pollfd p{plat::ThisThreadQueue().wake_fd(), POLLIN, 0};
      if (window.work.empty()) (void)::poll(&p, 1, 1);
      plat::DispatchPageDialogMessages(client, window, &held);
      while (!window.work.empty()) {
        auto fn = std::move(window.work.front());
        window.work.pop_front();
        fn();
      }
    }
    open = false;
    client.OnDestroy();
    plat::RepostHeldMessages(held);
    page_calls = window.calls;
    return window.end_result;
  }

 private:
  std::thread::id ui_thread_ = std::this_thread::get_id();
};

class InstallRunnerTest : public ::testing::Test {
 protected:
  InstallRunnerTest() {
    net_.trace = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(trace_mu_);
      trace_.push_back(line);
    };
  }
  InstallRunnerConfig Config(std::function<InstallResult(WorkPos&, InstallWork&)> run) {
    InstallRunnerConfig c;
    c.net = &net_;
    c.choice = &choice_;
    c.system_root = "/sysroot";
    c.run = std::move(run);
    return c;
  }
  // The page's install request as the dialog makes it: the index taken, then the worker started
  // from another thread.
  void StartFromPage(InstallRunner& runner) {
    choice_.m_strInstallFolder = "/d/pos";
    choice_.m_nInstallIndex = 0;
    std::thread([&runner, this] { started_ = runner.Start(&entry_); }).join();
  }

  InstallNet net_;
  InstallChoice choice_;
  WorkPos entry_;
  std::mutex trace_mu_;
  std::vector<std::string> trace_;
  std::atomic<bool> started_{false};
};

// The main road: page texts reach the page, the worker's box is shown on the user-interface thread
// while the wizard is open and its answer reaches the worker, the worker closes the wizard, and the
// run ends only after the worker, whose last box is shown by the waiting start-up.
TEST_F(InstallRunnerTest, BoxesAreShownOnTheUserInterfaceThreadBeforeAndAfterTheWizardCloses) {
  std::vector<bool> worker_answers;
  std::atomic<bool> dialog_open_at_start{false};
  InstallRunner runner(Config([&](WorkPos&, InstallWork& w) {
    dialog_open_at_start = w.dialog_open && w.dialog_open();
    w.progress("Downloading \"x\"");
    worker_answers.push_back(w.ask("first", true));
    w.close_dialog();
    // Asked after the close: the wizard has gone and the start-up is waiting.
    plat::test_support::PollUntil([&] { return !w.dialog_open(); }, std::chrono::seconds(30));
    worker_answers.push_back(w.ask("second", false));
    InstallResult r;
    r.start_program = "/d/pos/Sorvel.exe";
    r.install_folder = w.install_folder + "/";
    return r;
  }));
  LoopUi ui;
  ui.answers = {plat::IDOK, plat::IDOK};
  ui.on_open = [&] { StartFromPage(runner); };
  plat::PageRequest page;
  RunWizardPage(ui, page, &choice_, nullptr, nullptr, &runner);

  ASSERT_TRUE(started_);
  EXPECT_TRUE(dialog_open_at_start);
  EXPECT_EQ(ui.boxes, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ui.box_on_ui_thread, (std::vector<bool>{true, true}));
  EXPECT_EQ(ui.box_while_open, (std::vector<bool>{true, false}));
  EXPECT_EQ(worker_answers, (std::vector<bool>{true, true}));
  EXPECT_EQ(runner.StartProgram(), "/d/pos/Sorvel.exe");
  EXPECT_EQ(choice_.m_nInstallIndex.load(), -1);
  EXPECT_EQ(choice_.m_strInstallFolder, "/d/pos/");
  bool text_seen = false;
  for (const auto& c : ui.page_calls) text_seen |= c == "PgmInstall|{\"Text\": \"Downloading \\u0022x\\u0022\"}";
  EXPECT_TRUE(text_seen) << ::testing::PrintToString(ui.page_calls);
}

// The user closes the wizard while the install runs: the window stays and says why, the page shows the
// install to its end, and then the window closes.
TEST_F(InstallRunnerTest, ClosingTheWizardDuringAnInstallShowsTheInstallToItsEnd) {
  LoopUi ui;
  std::atomic<bool> open_after_close{false};
  InstallRunner runner(Config([&](WorkPos&, InstallWork& w) {
    w.progress("Downloading x");
    w.dialog->PostClose();  // as the close box
    plat::test_support::PollUntil([&] { return ui.noticed.load(); }, std::chrono::seconds(30));
    open_after_close = w.dialog_open();
    w.progress("Completed Install.  Status=0");
    return InstallResult{};
  }));
  ui.on_open = [&] { StartFromPage(runner); };
  plat::PageRequest page;
  RunWizardPage(ui, page, &choice_, nullptr, nullptr, &runner);
  ASSERT_TRUE(started_);
  EXPECT_TRUE(ui.noticed);
  EXPECT_TRUE(open_after_close);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_NE(std::find(ui.page_calls.begin(), ui.page_calls.end(), "PgmInstall|{\"Text\": \"Completed Install.  Status=0\"}"),
            ui.page_calls.end())
      << ::testing::PrintToString(ui.page_calls);
  EXPECT_EQ(choice_.m_nInstallIndex.load(), -1);
}

// A request that reaches the runner once the wizard has closed starts nothing and frees the index, so
// nothing changes the folder behind the start-up's back.
TEST_F(InstallRunnerTest, AnInstallAskedForAfterTheWizardClosedDoesNotStart) {
  std::atomic<int> runs{0};
  InstallRunner runner(Config([&](WorkPos&, InstallWork&) {
    ++runs;
    return InstallResult{};
  }));
  LoopUi ui;
  runner.Open();
  runner.CloseAndWait(ui);
  StartFromPage(runner);
  EXPECT_FALSE(started_);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(choice_.m_nInstallIndex.load(), -1);
  EXPECT_NE(std::find(trace_.begin(), trace_.end(), "Install not started: the wizard has closed"), trace_.end());
  EXPECT_TRUE(runner.StartProgram().empty());
}

}  // namespace
}  // namespace lw::launcher
