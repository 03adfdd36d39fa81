// How a start that never reaches the engine ends: its exit status names the step that ended it, and its
// messages name the first cause (no engine, no display, a module that is missing, the file that failed
// the signature check) before or beside the system's own text. The engine's own failures at the
// hand-over are in handover_process_test.cc.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/code_trust/test_pki.h"
#include "tests/launcher/lane.h"

namespace {

// The launcher's standard output and error go to `.out` in the lane.
const std::vector<std::string> kCaptureOutput = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > .out 2>&1"};

std::string Box(const std::string& answer) { return "{\"on\":\"messagebox\",\"answer\":\"" + answer + "\"}\n"; }
const std::string kPageClosed = "{\"on\":\"page\",\"close_value\":0}\n";

TEST(StartExitTest, EachStepThatEndsTheStartHasItsStatus) {
  struct Case {
    const char* name;
    const char* variant;  // engine placed as lumo.dll, "" for none
    std::string engine_plan, steps, script;
    bool scripted_ui;
    std::vector<std::string> args;
    int status;
    std::string cause;  // an output line naming the cause, "" for none
    std::string then;   // ... which comes before the line with this text
  };
  const Case cases[] = {
      {"untrusted engine at the search, No", "full", "", "untrusted=lumo.dll\ninternet_fail=-1\n", Box("IDNO"),
       true, {}, 2, "", ""},
      {"untrusted engine at the load (with arguments), No", "full", "", "untrusted=lumo.dll\ninternet_fail=-1\n",
       Box("IDNO"), true, {"go"}, 2, "", ""},
      {"untrusted engine, the warning page closed", "full", "", "untrusted=lumo.dll\n", kPageClosed, true, {}, 2, "",
       ""},
      {"no engine, the web site out of reach, Cancel", "", "", "internet_fail=-1\n", Box("IDCANCEL"), true, {}, 3,
       "lumowin: no lumo.dll in ", ""},
      {"no engine, the wizard installed nothing", "", "", "folder_scan_count=1\n", kPageClosed, true, {}, 4,
       "lumowin: no engine was loaded in ", ""},
      {"no display, the engine's start fails", "posinit", "posinit=0\n", "", "", false, {}, 6,
       "lumowin: no display", "Lumo Init did not create screens"},
      {"a library with no start function", "noinit", "", "", "{\"on\":\"errordialog\",\"answer\":\"exit\"}\n",
       true, {}, 5,
       "/lumo.dll exports neither PosInit2 nor PosInit, so it cannot be started: it is not an engine for this "
       "launcher; put the maker's engine (lumo.dll from its installation kit) in its place",
       ""},
      // Controls: what the engine's end gives.
      {"the engine ran", "full", "", "", "", true, {}, 0, "", ""},
      {"the engine quit its loop with 7", "posinit", "", "", "{\"on\":\"post\",\"message\":18,\"wParam\":7}\n", true,
       {}, 7, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    if (*c.variant) lane.PutEngine(c.variant);
    lane.engine_plan = c.engine_plan;
    lane.step_plan = c.steps;
    lane.ui_script = c.script;
    lane.scripted_ui = c.scripted_ui;
    lane.wrapper = kCaptureOutput;
    EXPECT_EQ(lane.Run(c.args), c.status);
    EXPECT_TRUE(Matching(lane.Transcript(), {"unexpected"}).empty()) << ::testing::PrintToString(lane.Transcript());
    if (c.cause.empty()) continue;
    auto out = lane.Lines(".out");
    int cause = Find(out, {c.cause});
    EXPECT_GE(cause, 0) << ::testing::PrintToString(out);
    if (!c.then.empty()) {
      EXPECT_GT(Find(out, {c.then}), cause) << ::testing::PrintToString(out);
    }
  }
}

TEST(StartExitTest, WithoutTheHttpModuleTheInternetBoxNamesIt) {
  Lane lane;
  // A copy of the launcher with no module beside it.
  std::filesystem::copy_file(LUMOWIN_TESTHOST, lane.Path("lumowin"));
  lane.wrapper = {"/bin/sh", "-c", "exec ./lumowin > .out 2>&1"};
  lane.step_plan = "real_internet=1\n";
  lane.ui_script = Box("IDCANCEL");
  EXPECT_EQ(lane.Run(), 3);

  auto boxes = Matching(lane.Transcript(), {"\"event\":\"messagebox\""});
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(lane.Transcript());
  // The system's text stands as it is; the cause follows the reason that blames the connection.
  EXPECT_NE(boxes[0].find("\"text\":\"We are unable to connect to the Tavelin website.  Perhaps your internet is off"),
            std::string::npos)
      << boxes[0];
  EXPECT_NE(boxes[0].find("\\n\\nUnable to create a programming level connection\\n(the HTTP module was not loaded, "
                          "so the web site was never asked: " +
                          lane.Path("lumowin_http.so")),
            std::string::npos)
      << boxes[0];
  EXPECT_GE(Find(lane.Lines(".out"), {"lumowin: no lumo.dll in " + lane.dir()}), 0);
}

TEST(StartExitTest, AnEngineThatFailsTheCheckIsNamedBesideTheCode) {
  Lane lane;
  // Signed by the maker, but this machine has no roots: nothing chains, and the check's verdict is a
  // bare code.
  lwtest::TestPki::WriteSigned(lane.Path("lumo.dll"),
                               lwtest::TestPki::ReadFile(std::string(SAMPLE_ENGINE_DIR) + "/sample_engine_full.so"),
                               lwtest::TestPki::Get().good);
  // The real checks, without the plan's stand-ins.
  lane.wrapper = {"/usr/bin/env", "-u", "LUMO_TEST_STEPS", "/bin/sh", "-c", "exec \"$0\" \"$@\" > .out 2>&1"};
  lane.extra_env = {"LUMO_TEST_TRUST_ROOTS=" + lane.Path("no-roots.pem"),
                    "LUMO_TEST_DISTRUST=" + lane.Path("no-distrust.txt")};
  lane.ui_script = Box("IDNO");
  EXPECT_EQ(lane.Run(), 2);

  auto out = lane.Lines(".out");
  int code = Find(out, {"Error is: 0x800b0109."});
  ASSERT_GE(code, 0) << ::testing::PrintToString(out);
  ASSERT_LT(code + 1, static_cast<int>(out.size()));
  // The line after the code says it in words, and what to do: this machine has no roots at all.
  EXPECT_NE(out[code + 1].find("lumowin: " + lane.Path("lumo.dll") +
                               " is not the maker's code: its signature chains to a root certificate that is not "
                               "among this machine's code-signing roots (" +
                               lane.Path("no-roots.pem") + ")"),
            std::string::npos)
      << ::testing::PrintToString(out);
  EXPECT_NE(out[code + 1].find("(code 0x800b0109); this machine trusts no root at all: install the maker's "
                               "code-signing roots in " +
                               lane.Path("no-roots.pem") + " (as root, mode 0644)"),
            std::string::npos)
      << ::testing::PrintToString(out);
  EXPECT_LT(Find(lane.EngineLog(), {"\"ev\":\"load\""}), 0);
}

}  // namespace
