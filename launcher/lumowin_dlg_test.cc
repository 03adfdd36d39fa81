/*
 * Runs the start-up error dialog on scripted answers instead of a toolkit. ScriptView replaces the
 * dialog's own view, while FakeUi sits one layer lower, so its tests also pass through
 * ShowStartupErrorDialog and UiErrorDialogView. Both record what they were asked to show, in
 * order, and the tests compare those records to pin the texts and how often the dialog came back.
 * The support program is written to the current folder, where the dialog looks for it.
 */
#include "launcher/lumowin_dlg.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "launcher/update/update_test_util.h"
#include "platform/testing/poll_until.h"
#include "platform/ui.h"

namespace lw::launcher {
namespace {

// A view that answers from a script and records what it was shown.
class ScriptView : public ErrorDialogView {
 public:
  explicit ScriptView(std::vector<i32> answers) : answers_(std::move(answers)) {}
  i32 NextCommand(const ErrorDialogText& text, const std::string& msg1, const std::string& msg2,
                  bool supportVisible) override {
    // One entry per showing, joined with bars: an empty second message with the button visible
    // gives "Tavelin POS|m1||support".
    shown.push_back(std::string(text.title) + "|" + msg1 + "|" + msg2 + (supportVisible ? "|support" : ""));
    // DoModal loops until a command ends it, so a script that has run out must still answer Exit,
    // or the test would hang instead of failing.
    if (next_ >= answers_.size()) {
      ADD_FAILURE() << "dialog shown more often than scripted";
      return kDlgCommandExit;
    }
    return answers_[next_++];
  }
  void ShowAboutBox(const CAboutDlg& about) override {
    shown.push_back(std::string(about.title) + "|" + about.product);
  }
  std::vector<std::string> shown;

 private:
  std::vector<i32> answers_;
  size_t next_ = 0;
};

class LumowinDlgTest : public lwtest::UpdateTree {
 protected:
  std::vector<std::string> started_;
  // The starter only notes the path, so no process runs; it captures the fixture and must not
  // outlive it.
  CLumowinDlg::Starter Recorder() {
    return [this](const std::string& path) { started_.push_back(path); };
  }
};

TEST_F(LumowinDlgTest, SupportButtonOnlyWithTheSupportProgram) {
  // The scripted Exit is never reached: with no support program present, the first answer already
  // ends DoModal.
  ScriptView view({kDlgCommandSupport, kDlgCommandExit});
  CLumowinDlg dlg(view, Recorder());
  dlg.m_strMsg1 = "Lumo Init did not create screens";
  dlg.m_strMsg2 = "Error code is 7";
  EXPECT_EQ(dlg.DoModal(), kDlgCommandExit);
  // A press on the hidden button cannot happen; a view that reports one closes the dialog.
  EXPECT_EQ(view.shown, std::vector<std::string>{"Tavelin POS|Lumo Init did not create screens|Error code is 7"});
  EXPECT_TRUE(started_.empty());
}

TEST_F(LumowinDlgTest, OnlineSupportStartsTheProgramByAbsolutePathAndStaysOpen) {
  Write("tavelin911.EXE", "#!/bin/sh\n");  // found without regard to case
  ScriptView view({kDlgCommandSupport, kDlgCommandSupport, kDlgCommandExit});
  CLumowinDlg dlg(view, Recorder());
  dlg.m_strMsg1 = "m1";
  dlg.DoModal();
  // Each of the two support answers leads to another showing, and the third showing takes the
  // Exit.
  ASSERT_EQ(view.shown.size(), 3u);
  EXPECT_EQ(view.shown[0], "Tavelin POS|m1||support");
  std::string expected = std::filesystem::current_path().string() + "/tavelin911.EXE";
  EXPECT_EQ(started_, (std::vector<std::string>{expected, expected}));
}

TEST_F(LumowinDlgTest, AboutShowsTheAboutBoxAndReturnsToTheDialog) {
  ScriptView view({kDlgCommandAbout, kDlgCommandExit});
  CLumowinDlg dlg(view, Recorder());
  dlg.DoModal();
  EXPECT_EQ(view.shown, (std::vector<std::string>{"Tavelin POS||", "About lumowin|LUMO Windows Launcher",
                                                  "Tavelin POS||"}));
}

TEST_F(LumowinDlgTest, SupportProgramReallyStarts) {
  // The script writes its marker beside itself through $0, so the result does not depend on the
  // folder it is run in.
  Write(kSupportProgram, "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n");
  ASSERT_EQ(::chmod(kSupportProgram, 0755), 0);
  ScriptView view({kDlgCommandSupport, kDlgCommandExit});
  // Without a starter argument the constructor falls back to StartProgram, which spawns a real
  // process.
  CLumowinDlg dlg(view);
  dlg.DoModal();
  // DoModal does not wait for the program, so the marker may appear after it returns; the 60
  // seconds are only an upper limit.
  plat::test_support::PollUntil([&] { return Read("marker") == "started\n"; }, std::chrono::seconds(60),
                                std::chrono::milliseconds(10));
  EXPECT_EQ(Read("marker"), "started\n");
}

// The launcher's interface stand-in: one scripted answer per error dialog, and the boxes it showed.
class FakeUi : public plat::Ui {
 public:
  std::vector<i32> answers;
  std::vector<std::string> seen;
  i32 MessageBox(const std::string& text, u32) override {
    seen.push_back("box:" + text);
    return 1;
  }
  i32 ErrorDialog(const std::string& msg1, const std::string& msg2, bool support) override {
    seen.push_back("dialog:" + msg1 + "|" + msg2 + (support ? "|support" : ""));
    // With no answers left the dialog gets Exit, so an empty script means a single showing.
    i32 a = answers.empty() ? plat::kErrorDialogExit : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return a;
  }
  void AboutBox(const std::string& title, const std::string& product, const std::string& notice) override {
    seen.push_back("about:" + title + "|" + product + "|" + notice);
  }
  i32 RunPage(const plat::PageRequest&) override { return 0; }
  void DestroyWindow(uintptr_t) override {}
  i32 RunMessageLoop(plat::App&) override { return 0; }
};

TEST_F(LumowinDlgTest, FailureRoadDialogThroughTheLauncherInterface) {
  FakeUi ui;
  ShowStartupErrorDialog(ui, "", "");
  // The empty first message is replaced by the default text, while the empty second one is passed
  // on as it is.
  EXPECT_EQ(ui.seen, std::vector<std::string>{"dialog:Unable to find and load dlls|"});

  // Appending adds a line for each start, so the expected text below matches exactly one.
  Write(kSupportProgram, "#!/bin/sh\necho started >> \"$(dirname \"$0\")/marker\"\n");
  ASSERT_EQ(::chmod(kSupportProgram, 0755), 0);
  FakeUi again;
  again.answers = {plat::kErrorDialogSupport, plat::kErrorDialogExit};
  ShowStartupErrorDialog(again, "first", "second");
  EXPECT_EQ(again.seen, (std::vector<std::string>{"dialog:first|second|support", "dialog:first|second|support"}));
  plat::test_support::PollUntil([&] { return Read("marker") == "started\n"; }, std::chrono::seconds(60),
                                std::chrono::milliseconds(10));
  EXPECT_EQ(Read("marker"), "started\n");
}

// The About answer is 16, and OnSysCommand still sees 16 after masking with 0xFFF0, so the box is
// shown and the loop asks again.
TEST_F(LumowinDlgTest, AboutAnswerShowsTheTitledAboutBoxThroughTheLauncherInterface) {
  FakeUi ui;
  ui.answers = {plat::kErrorDialogAbout, plat::kErrorDialogExit};
  ShowStartupErrorDialog(ui, "m1", "m2");
  // The notice is read from a default CAboutDlg, so a change to its wording does not break this
  // test.
  const CAboutDlg about;
  EXPECT_EQ(ui.seen, (std::vector<std::string>{"dialog:m1|m2",
                                               std::string("about:About lumowin|LUMO Windows Launcher|") + about.notice,
                                               "dialog:m1|m2"}));
}

}  // namespace
}  // namespace lw::launcher
