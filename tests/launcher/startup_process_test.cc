// The start-up of the real launcher: trusted and untrusted engines, the restart, and which library the
// control files make it load.
#include <gtest/gtest.h>

#include "tests/launcher/lane.h"

namespace {

// Run starts the test host under this path when no wrapper is set, and a restarted launcher is
// expected to have the same path as its first argument.
const std::string kExe = LUMOWIN_TESTHOST;

// Checks the order of a whole normal start. Each Find begins at the hit before it, so one missing
// event turns all later results into -1 and the combined check below fails.
TEST(StartupTest, TrustedEngineWithoutArgumentsIsHandedOverAndClosedWithNoPrompt) {
  Lane lane;
  lane.PutEngine("full");
  ASSERT_EQ(lane.Run(), 0);

  auto log = lane.EngineLog();
  int load = Find(log, {"\"ev\":\"load\"", Q(lane.Path("lumo.dll"))});
  int c1 = Find(log, {"\"ev\":\"PosControl\"", "\"cmd\":1,\"size\":2048,\"ptr\":true"}, load);
  int c2 = Find(log, {"\"ev\":\"PosControl\"", "\"cmd\":2,\"size\":0,\"ptr\":true"}, c1);
  int init = Find(log, {"\"ev\":\"PosInit2\",\"reserved\":0,\"cmdline\":\"\",\"main_window_ptr\":true"}, c2);
  int close = Find(log, {"\"ev\":\"PosClose\",\"arg\":0"}, init);
  int unload = Find(log, {"\"ev\":\"unload\""}, close);
  // The comparisons are strict because Find also looks at the line it starts from, so one line
  // could otherwise count for two events.
  EXPECT_TRUE(load >= 0 && c1 > load && c2 > c1 && init > c2 && close > init && unload > close)
      << ::testing::PrintToString(log);
  EXPECT_TRUE(lane.Transcript().empty()) << ::testing::PrintToString(lane.Transcript());
  EXPECT_EQ(Matching(log, {"\"ev\":\"load\""}).size(), 1u);  // an empty restart buffer starts nothing
  EXPECT_TRUE(NoOrphans());

  // The engine was checked at the search; the load found the same unchanged file and did not read it
  // again. Updates ran before the load.
  auto steps = lane.StepLog();
  EXPECT_EQ(Matching(steps, {"\"step\":\"verify\"", "lumo.dll", "\"result\":1"}).size(), 1u);
  int au = Find(steps, {"\"step\":\"auto_update\""});
  int us = Find(steps, {"\"step\":\"update_step\""});
  EXPECT_TRUE(au >= 0 && us > au);
}

// The first launcher ends with 0 and leaves a second one behind as an orphan. Both write to the
// same engine log, so the second load line belongs to the restarted launcher and shows the
// arguments it was given.
TEST(StartupTest, RestartTextStartsExactlyOneLauncherWithOwnPathAndArguments) {
  struct Case {
    const char* name;
    std::string plan;
    std::vector<std::string> args;
    std::string expected_argv;
  };
  const std::string fill(2047, 'r');
  // The restart text is added after the launcher's own arguments: "first arg" and the empty
  // argument survive, and the quoted "two words" arrives as one argument. Each restart_unless text
  // occurs in the second launcher's arguments but not in the first's, so one restart is expected
  // and not a chain of them.
  const Case cases[] = {
      {"words", "restart=--again \"two words\"\nrestart_unless=--again\n", {"first arg", ""},
       "[" + Q(kExe) + ",\"first arg\",\"\",\"--again\",\"two words\"]"},
      // An engine that fills the whole buffer without a terminator gives 2047 characters, no more.
      {"full buffer", "restart_fill=1\nrestart_unless=rrr\n", {}, "[" + Q(kExe) + "," + Q(fill) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    lane.PutEngine("full");
    lane.engine_plan = c.plan;
    ASSERT_EQ(lane.Run(c.args), 0);
    // The second launcher must have ended before the log is read and the lane is removed. Had none
    // been started, this would return 0 at once instead of waiting for the time-out.
    ASSERT_EQ(lane.ReapOrphans(1), 1);
    auto loads = Matching(lane.EngineLog(), {"\"ev\":\"load\""});
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_NE(loads[1].find("\"argv\":" + c.expected_argv), std::string::npos) << loads[1];
    EXPECT_TRUE(NoOrphans());
  }
}

// The engines placed besides the expected one are there to be chosen wrongly: a mistake in the
// order of the control files or in the fallback shows up as another path in the load line.
TEST(StartupTest, ControlFilesChooseTheLibrary) {
  struct Case {
    const char* name;
    std::string all_ctl, lane_ctl;
    std::vector<std::string> engines;  // files placed
    std::string loaded;                // expected, "" for none
  };
  // In the third case both lines of the lane file are ignored, one for the blank before = and one
  // because % expands to nothing. The site file's a.dll is therefore loaded although b.dll is
  // present too. The last case asks for B.DLL and expects the name as it is on disk, b.dll.
  const Case cases[] = {
      {"lane file before site file", "virtual:dll=a.dll\n", "virtual:dll=b.dll\n", {"a.dll", "b.dll", "lumo.dll"},
       "b.dll"},
      {"key in capitals, CR LF", "", "VIRTUAL:DLL=b.dll\r\n", {"b.dll", "lumo.dll"}, "b.dll"},
      {"blank before = and empty expansion ignored", "virtual:dll=a.dll\n",
       "virtual:dll =b.dll\nvirtual:dll=%\n", {"a.dll", "b.dll", "lumo.dll"}, "a.dll"},
      {"missing names fall back to lumo.dll", "", "virtual:dll=gone.dll\n", {"lumo.dll", "lite.dll"}, "lumo.dll"},
      {"then lite.dll", "", "", {"lite.dll"}, "lite.dll"},
      {"names are found without regard to case", "", "virtual:dll=B.DLL\n", {"b.dll", "lumo.dll"}, "b.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    for (const auto& e : c.engines) lane.PutEngine("full", e);
    // Both control files are written in every case, so an empty text here means an empty file and
    // not a missing one.
    lane.Write("lumo_all.ctl", c.all_ctl);
    lane.Write("lumo.ctl", c.lane_ctl);
    ASSERT_EQ(lane.Run({"go"}), 0);
    auto loads = Matching(lane.EngineLog(), {"\"ev\":\"load\""});
    ASSERT_EQ(loads.size(), 1u) << ::testing::PrintToString(lane.EngineLog());
    // Q puts quotes around the full path, so a longer path that merely contains it does not match.
    EXPECT_NE(loads[0].find(Q(lane.Path(c.loaded))), std::string::npos) << loads[0];
  }
}

// The lane's control file names both a work path and lane.dll, but once the work folder is entered
// its own control file decides, so work.dll is loaded. The work path named in that second file is
// not followed: the load still reports the first work folder as its current one.
TEST(StartupTest, WorkPathIsExpandedEnteredAndReadAgain) {
  Lane lane;
  lane.step_plan = "computername=TILL-1\n";
  lane.Write("lumo.ctl", "virtual:workpath=%computername%/x%%y\nvirtual:dll=lane.dll\n");
  // The computer name TILL-1 appears in the folder name as TILL45_1, the hyphen being replaced by
  // its character code 45 and an underscore, and %% stands for a single %.
  const std::string work = "TILL45_1/x%y";
  lane.Write(work + "/lumo.ctl", "virtual:dll=work.dll\nvirtual:workpath=elsewhere\n");
  lane.PutEngine("full", "lane.dll");
  lane.PutEngine("full", work + "/work.dll");
  ASSERT_EQ(lane.Run(), 0);

  auto loads = Matching(lane.EngineLog(), {"\"ev\":\"load\""});
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_NE(loads[0].find("\"self\":" + Q(lane.Path(work + "/work.dll"))), std::string::npos) << loads[0];
  EXPECT_NE(loads[0].find("\"cwd\":" + Q(lane.Path(work))), std::string::npos) << loads[0];
  auto updates = Matching(lane.StepLog(), {"\"step\":\"update_step\""});
  // The update step runs twice, first in the lane and then in the work folder, and the log keeps
  // that order.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_NE(updates[0].find("\"cwd\":" + Q(lane.dir())), std::string::npos);
  EXPECT_NE(updates[1].find("\"cwd\":" + Q(lane.Path(work))), std::string::npos);
}

// With the site down the warning is a message box and IDYES loads the engine; with the site up it
// is a page, and of the two close values tried 1 loads it and 2 does not.
TEST(StartupTest, UntrustedEngineTakesTheWarningRoad) {
  struct Case {
    const char* name;
    std::string steps, script;
    std::vector<std::string> args;
    bool loaded;
  };
  const Case cases[] = {
      {"site down, No", "untrusted=lumo.dll\ninternet_fail=-1\ninternet_reason= (no route)\n",
       "{\"on\":\"messagebox\",\"expect_flags\":\"0x114\",\"answer\":\"IDNO\"}\n", {}, false},
      {"site down, Yes", "untrusted=lumo.dll\ninternet_fail=-1\n",
       "{\"on\":\"messagebox\",\"expect_flags\":\"0x114\",\"answer\":\"IDYES\"}\n", {}, true},
      {"site up, page closes with 1", "untrusted=lumo.dll\n", "{\"on\":\"page\",\"close_value\":1}\n", {}, true},
      {"site up, page closes otherwise", "untrusted=lumo.dll\n", "{\"on\":\"page\",\"close_value\":2}\n", {},
       false},
      // Arguments skip the search, not the check of what is loaded.
      {"arguments, site down, Yes", "untrusted=lumo.dll\ninternet_fail=-1\n",
       "{\"on\":\"messagebox\",\"expect_flags\":\"0x114\",\"answer\":\"IDYES\"}\n", {" "}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    lane.PutEngine("full");
    lane.step_plan = c.steps;
    lane.ui_script = c.script;
    // A refused engine ends the launcher with status 2.
    ASSERT_EQ(lane.Run(c.args), c.loaded ? 0 : 2);
    auto transcript = lane.Transcript();
    // One prompt only, even though the file is checked twice, and none unexpected.
    ASSERT_EQ(transcript.size(), 1u) << ::testing::PrintToString(transcript);
    EXPECT_EQ(transcript[0].find("unexpected"), std::string::npos) << transcript[0];
    // The case table does not say which kind of prompt is due, so the transcript line itself picks
    // the texts to check.
    if (transcript[0].find("\"messagebox\"") != std::string::npos) {
      EXPECT_NE(transcript[0].find("The program lumo.dll is not signed by Tavelin"), std::string::npos);
    } else {
      EXPECT_NE(transcript[0].find("\"url\":\"https://www.tavelin.com/support/SorvelInstall/CodeNotSigned.htm#0,1\""),
                std::string::npos) << transcript[0];
      EXPECT_NE(transcript[0].find("\"title\":\"Tavelin Sorvel - Security Warning\",\"call\":"
                                   "\"PgmCall|{ \\\"Text\\\":\\\"check\\\"}\",\"flags\":3"),
                std::string::npos) << transcript[0];
    }
    EXPECT_EQ(Matching(lane.EngineLog(), {"\"ev\":\"load\""}).size(), c.loaded ? 1u : 0u);
    // A refused warning ends the start before the updates.
    EXPECT_EQ(Matching(lane.StepLog(), {"\"step\":\"auto_update\""}).size(), c.loaded ? 1u : 0u);
  }
}

TEST(StartupTest, ReasonTextFollowsTheWarningText) {
  Lane lane;
  lane.PutEngine("full");
  lane.step_plan = "untrusted=lumo.dll\ninternet_fail=-1\ninternet_reason= (no route)\n";
  lane.ui_script = "{\"on\":\"messagebox\",\"answer\":\"IDNO\"}\n";
  ASSERT_EQ(lane.Run(), 2);
  auto transcript = lane.Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  // The closing quote in the searched text shows that the reason is the end of the message, with
  // nothing after it.
  EXPECT_NE(transcript[0].find("relates to your store network (no route)\""), std::string::npos) << transcript[0];
}

}  // namespace
