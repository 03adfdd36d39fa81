/*
 * Runs the scripted user interface end to end and checks the flat JSON parser. A test writes a
 * script into the fixture's temporary directory, makes a ScriptedUi on it, calls prompts or the
 * message loop, then compares the return values and the transcript read back from disk. Script
 * lines are used up in order, so the order of the calls matters.
 */
#include "platform/testing/ui_scripted.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/app_runner.h"
#include "platform/win_messages.h"

namespace plat {
namespace {

class ScriptedUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("ui_scripted_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Script(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is returned.
    std::ofstream((dir_ / "script").string()) << text;
    return (dir_ / "script").string();
  }
  std::vector<std::string> Transcript() {
    std::vector<std::string> out;
    std::ifstream in((dir_ / "transcript").string());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string transcript() { return (dir_ / "transcript").string(); }
  std::filesystem::path dir_;
};

TEST_F(ScriptedUiTest, AnswersInOrderAndFlagsEveryPromptItCannotAnswer) {
  ScriptedUi ui(Script("# comment\n"
                       "{\"on\":\"messagebox\",\"answer\":\"IDYES\",\"expect_flags\":\"0x114\"}\n"
                       "{\"on\":\"messagebox\",\"answer\":\"IDRETRY\",\"expect_flags\":\"0x5\"}\n"
                       "{\"on\":\"messagebox\",\"answer\":\"IDRETRY\",\"expect_flags\":\"0x5\"}\n"
                       "{\"on\":\"page\",\"close_value\":1}\n"),
                transcript());
  // 0x114 is MB_YESNO (4) plus MB_ICONERROR (0x10) plus MB_DEFBUTTON2 (0x100), so the first script
  // line matches and its answer is given.
  EXPECT_EQ(ui.MessageBox("warn \"x\"\n", MB_YESNO | MB_ICONERROR | MB_DEFBUTTON2), IDYES);
  // Wrong flags: the negative answer; the line is used up.
  EXPECT_EQ(ui.MessageBox("retry?", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(ui.MessageBox("retry?", MB_RETRYCANCEL), IDRETRY);
  // A prompt of another kind than the next line, and a used-up script.
  EXPECT_EQ(ui.ErrorDialog("a", "b", false), kErrorDialogExit);
  // The error dialog above must leave the page line unused: RunPage still gets its close value 1
  // from it.
  PageRequest page;
  page.url = "https://h/p";
  page.title = "T";
  page.initial_call = "PgmCall|x";
  page.initial_call_flags = 3;
  EXPECT_EQ(ui.RunPage(page), 1);
  EXPECT_EQ(ui.MessageBox("late", MB_YESNO), IDNO);

  auto t = Transcript();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], "{\"event\":\"messagebox\",\"text\":\"warn \\\"x\\\"\\n\",\"flags\":\"0x114\",\"answer\":\"IDYES\"}");
  EXPECT_NE(t[1].find("\"unexpected\":true"), std::string::npos);
  EXPECT_EQ(t[2].find("unexpected"), std::string::npos);
  EXPECT_NE(t[3].find("\"event\":\"errordialog\""), std::string::npos);
  EXPECT_NE(t[3].find("\"unexpected\":true"), std::string::npos);
  EXPECT_EQ(t[4], "{\"event\":\"page\",\"url\":\"https://h/p\",\"title\":\"T\",\"call\":\"PgmCall|x\",\"flags\":3,"
                  "\"close_value\":1}");
  EXPECT_NE(t[5].find("\"unexpected\":true"), std::string::npos);
}

TEST_F(ScriptedUiTest, LoopPostsScriptedMessagesAndRecordsWhatIsDispatched) {
  class App1 : public App {
   public:
    bool InitInstance() override { return true; }
    // Consuming 256 here keeps it out of the transcript, so 257 is the one dispatch record.
    bool PreTranslateMessage(Message* m) override { return m->message == 256; }
  } app;
  ScriptedUi ui(Script("{\"on\":\"post\",\"message\":256}\n{\"on\":\"post\",\"message\":257,\"wParam\":\"0x41\"}\n"
                       "{\"on\":\"post\",\"message\":18,\"wParam\":4}\n"),
                transcript());
  // Message 18 is WM_QUIT, and its wParam 4 becomes the loop's result. The script may give wParam
  // as a number or as a hex string: "0x41" is recorded as 65.
  EXPECT_EQ(ui.RunMessageLoop(app), 4);
  auto t = Transcript();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], "{\"event\":\"dispatch\",\"message\":257,\"wParam\":65,\"lParam\":0}");
  EXPECT_EQ(t[1], "{\"event\":\"quit\",\"code\":4}");
}

TEST(FlatJsonTest, ParsesFlatObjectsOnly) {
  ScriptedUi::Entry e;
  ASSERT_TRUE(ParseFlatJsonObject(R"({"a":"x\u00e9\"","b":12,"c":true})", &e));
  // The escape for U+00E9 comes out as its two UTF-8 bytes, C3 A9; numbers and true are kept as
  // their text.
  EXPECT_EQ(e["a"], "x\xC3\xA9\"");
  EXPECT_EQ(e["b"], "12");
  EXPECT_EQ(e["c"], "true");
  for (const char* bad : {"", "{", "{\"a\"}", "{\"a\":{}}", "{\"a\":[1]}", "{\"a\":\"x", "[1]", "{\"a\":1,}"}) {
    ScriptedUi::Entry ignored;
    EXPECT_FALSE(ParseFlatJsonObject(bad, &ignored)) << bad;
  }
}

}  // namespace
}  // namespace plat
