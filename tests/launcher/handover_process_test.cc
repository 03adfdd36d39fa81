// The hand-over to the engine, the launcher's message loop and the engine's callbacks, seen from the
// engine's log and the user-interface transcript of a real launcher run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/testing/poll_until.h"
#include "tests/launcher/lane.h"

namespace {

// Builds one line of the UI script that posts a message into the launcher's loop: Post(0x12, 3)
// gives {"on":"post","message":18,"wParam":3}. The closing newline lets calls be joined with +,
// and the loop takes the messages in that order.
std::string Post(int message, int wparam = 0) {
  return "{\"on\":\"post\",\"message\":" + std::to_string(message) + ",\"wParam\":" + std::to_string(wparam) + "}\n";
}

// Runs each row in a Lane of its own, so no log, transcript or plan carries over, and compares the
// exit status, the engine's log and the error dialog.
TEST(HandOverTest, Matrix) {
  struct Case {
    const char* name;
    // The engine build to put in the lane; an empty string puts none there, which is how the "no
    // engine" row gets its status 4.
    const char* variant;
    std::string plan, script;
    std::vector<std::string> args;
    // For a window engine this is the wParam of the scripted WM_QUIT, as with Post(0x12, 3) and 3.
    // Every row where PosInit returns 0 ends with 6, whether or not a dialog is shown.
    int exit_code;  // the engine's end, or the status of the step that failed
    // Each inner list must have at least one part, because the failure text prints parts[0].
    std::vector<std::vector<std::string>> log_has;      // each: parts of one engine-log line
    std::vector<std::string> log_lacks;                 // no engine-log line has this
    std::string dialog;                                 // expected error dialog parts, "" for none
  };
  // The longest text a 2000-byte message buffer holds beside its terminator; the dialog must show
  // all 1999 characters of both messages.
  const std::string msg_fill(1999, 'm');
  const Case cases[] = {
      {"PosInit2 alone", "posinit2", "", "", {}, 0,
       {{"\"ev\":\"PosInit2\""}, {"\"ev\":\"unload\""}}, {"PosControl"}, ""},
      {"PosInit window runs the loop until WM_QUIT", "posinit", "", Post(0x12, 3), {}, 3,
       {{"\"ev\":\"PosInit\"", "\"reserved2\":false", "\"result\":20823"}, {"\"ev\":\"PosClose\""}}, {}, ""},
      {"PosInit -2 stops quietly", "posinit", "posinit=-2\n", "", {}, 0,
       {{"\"ev\":\"PosInit\"", "\"result\":-2"}, {"\"ev\":\"PosClose\""}}, {"cmd\":39"}, ""},
      {"PosInit 0 with messages", "posinit", "posinit=0\nmsg1=Database offline\nmsg2=Call support\n", "", {}, 6,
       {{"\"cmd\":39,\"size\":4"}, {"\"cmd\":40,\"size\":2000"}, {"\"cmd\":41,\"size\":2000"}}, {},
       "\"msg1\":\"Database offline\",\"msg2\":\"Call support\""},
      {"PosInit 0 with a status and no messages", "posinit", "posinit=0\nstatus=7\n", "", {}, 6, {}, {},
       "\"msg1\":\"Lumo Init did not create screens\",\"msg2\":\"Error code is 7\""},
      {"PosInit 0 with a status of 100-199 is quiet", "posinit", "posinit=0\nstatus=150\n", "", {}, 6, {}, {}, ""},
      {"PosInit 0 with full message buffers", "posinit", "posinit=0\nfill2000=1\n", "", {}, 6, {}, {},
       "\"msg1\":\"" + msg_fill + "\",\"msg2\":\"" + msg_fill + "\""},
      {"PosInit 0 after flags bit 0 is quiet", "posinit", "posinit=0\ncallback=10:0:1@init\n", "", {}, 6, {}, {}, ""},
      {"PosInit 0 without PosControl", "nocontrol", "posinit=0\n", "", {}, 6, {}, {"PosControl"},
       "\"msg1\":\"Lumo Init did not create screens\",\"msg2\":\"\""},
      {"no start function", "noinit", "", "", {}, 5, {{"\"ev\":\"PosClose\""}}, {}, 
       "\"msg1\":\"Init function not found in lumo.dll\",\"msg2\":\"Neither PosInit2 nor PosInit, the functions an "
       "engine starts with, is exported by "},
      {"no engine", "", "", "", {"x"}, 4, {}, {"\"ev\":\"load\""}, "\"msg1\":\"Unable to find and load dlls\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    if (*c.variant) lane.PutEngine(c.variant);
    lane.engine_plan = c.plan;
    // Only a row that expects a dialog scripts an answer to it, so that the launcher can go on to
    // its exit.
    lane.ui_script = c.script + (c.dialog.empty() ? "" : "{\"on\":\"errordialog\",\"answer\":\"exit\"}\n");
    EXPECT_EQ(lane.Run(c.args), c.exit_code);
    auto log = lane.EngineLog();
    // Find gives the index of a matching line or -1, so this asks only that the line exists, not
    // where it stands among the others.
    for (const auto& parts : c.log_has) EXPECT_GE(Find(log, parts), 0) << parts[0] << "\n" << ::testing::PrintToString(log);
    for (const auto& part : c.log_lacks) EXPECT_LT(Find(log, {part}), 0) << part;
    auto dialogs = Matching(lane.Transcript(), {"\"event\":\"errordialog\""});
    if (c.dialog.empty()) {
      EXPECT_TRUE(dialogs.empty()) << ::testing::PrintToString(dialogs);
    } else {
      // The count is asserted first because the next line indexes dialogs[0]; a failure here also
      // ends the remaining rows.
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_NE(dialogs[0].find(c.dialog), std::string::npos) << dialogs[0];
    }
    EXPECT_TRUE(Matching(lane.Transcript(), {"unexpected"}).empty()) << ::testing::PrintToString(lane.Transcript());
  }
}

// A PosInit that returns 0 must leave a record in the error file, and the trimming of that file
// must come before the record is added.
TEST(HandOverTest, PosInitRoadTrimsTheErrorFileAndRecordsAFailure) {
  Lane lane;
  lane.PutEngine("posinit");
  lane.engine_plan = "posinit=0\nstatus=3\nmsg1=m1\n";
  lane.ui_script = "{\"on\":\"errordialog\",\"answer\":\"exit\"}\n";
  ASSERT_EQ(lane.Run({"a b"}), 6);
  auto steps = lane.StepLog();
  int trim = Find(steps, {"\"step\":\"trim_error_file\""});
  // The argument holds a space, so the command line carries it in quotes, and the log's JSON
  // escapes those quotes: a b becomes \"a b\".
  int record = Find(steps, {"\"step\":\"error_record\",\"cmdline\":\"\\\"a b\\\"\",\"status\":3,\"msg1\":\"m1\""});
  EXPECT_TRUE(trim >= 0 && record > trim) << ::testing::PrintToString(steps);
  EXPECT_FALSE(lane.Lines("lumowin_errorfile.bin").empty());
}

// The script holds no WM_QUIT, so only callback 2, made by the engine at message 1025, can end
// this loop.
TEST(HandOverTest, ConsumedMessagesAreNeverDispatchedAndQuitFromTheMainThreadEndsTheLoop) {
  Lane lane;
  lane.PutEngine("posinit");
  lane.engine_plan = "consume=256\ncallback=2:0:0@msg:1025\n";
  // Of these four, 256 is consumed by the engine's hook, 257 passes through it, 1025 sets off
  // callback 2, and 258 shows what happens after that. Three dispatches remain.
  lane.ui_script = Post(256, 65) + Post(257, 66) + Post(1025) + Post(258);
  ASSERT_EQ(lane.Run(), 0);

  auto dispatched = Matching(lane.Transcript(), {"\"event\":\"dispatch\""});
  ASSERT_EQ(dispatched.size(), 3u) << ::testing::PrintToString(lane.Transcript());
  EXPECT_NE(dispatched[0].find("\"message\":257,\"wParam\":66"), std::string::npos);
  EXPECT_NE(dispatched[1].find("\"message\":1025"), std::string::npos);
  // Callback 2 dropped the hook: later messages go straight to dispatch.
  EXPECT_NE(dispatched[2].find("\"message\":258"), std::string::npos);
  auto log = lane.EngineLog();
  EXPECT_GE(Find(log, {"\"ev\":\"pretranslate\",\"message\":256,\"wParam\":65,\"consumed\":true"}), 0);
  // The hook would have logged 258 had it still been in place; its dispatch above shows that the
  // message did arrive.
  EXPECT_LT(Find(log, {"\"ev\":\"pretranslate\",\"message\":258"}), 0);
  EXPECT_GE(Find(log, {"\"ev\":\"callback_result\",\"cmd\":2,\"result\":1"}), 0);
  EXPECT_GE(Find(log, {"\"ev\":\"PosClose\""}), 0);
  EXPECT_GE(Find(lane.Transcript(), {"\"event\":\"quit\",\"code\":0"}), 0);
}

// The same callback made off the main thread still drops the hook but posts no quit that ends the
// loop.
TEST(HandOverTest, QuitFromAnotherThreadDoesNotEndTheLoop) {
  Lane lane;
  lane.PutEngine("posinit");
  lane.engine_plan = "callback=2:0:0@thread\n";
  lane.ui_script = Post(300) + Post(0x12, 5);
  // Status 5 is the wParam of the scripted WM_QUIT, so the loop lived on to reach it; a quit from
  // callback 2 would have given 0.
  ASSERT_EQ(lane.Run(), 5);
  EXPECT_GE(Find(lane.Transcript(), {"\"event\":\"dispatch\",\"message\":300"}), 0);
  EXPECT_LT(Find(lane.EngineLog(), {"\"ev\":\"pretranslate\""}), 0);  // the hook was dropped
}

// Plans give handles in decimal and the transcript in hex: 119 is 0x77, and 136 would show as 0x88
// if the second attach took effect. The window "self" names is 0x5157, or 20823, the value PosInit
// returns in the matrix above.
TEST(HandOverTest, MainWindowCallbacks) {
  struct Case {
    const char* name;
    std::string plan;
    std::string destroyed;  // handle the launcher destroys after PosInit2 returned, "" for none
  };
  const Case cases[] = {
      {"none", "", ""},
      {"3 attaches a handle", "callback=3:119:0@init\n", "0x77"},
      {"3 with a main window changes nothing", "callback=3:119:0@init\ncallback=3:136:0@thread\n", "0x77"},
      {"11 replaces", "callback=3:119:0@init\ncallback=11:self:0@init\n", "0x5157"},
      {"the engine writes the main window", "main_window=0x99\n", "0x99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    lane.PutEngine("full");
    lane.engine_plan = c.plan;
    ASSERT_EQ(lane.Run(), 0);
    auto destroyed = Matching(lane.Transcript(), {"\"event\":\"destroy_window\""});
    if (c.destroyed.empty()) {
      EXPECT_TRUE(destroyed.empty());
    } else {
      ASSERT_EQ(destroyed.size(), 1u);
      EXPECT_NE(destroyed[0].find("\"handle\":\"" + c.destroyed + "\""), std::string::npos) << destroyed[0];
    }
  }
}

// This engine returns a window from PosInit, so the loop runs and needs the scripted WM_QUIT to
// end; its wParam 0 is the expected status.
TEST(HandOverTest, PosInitWithAWindowAlreadySetKeepsIt) {
  Lane lane;
  lane.PutEngine("posinit");
  lane.engine_plan = "callback=3:119:0@init\ncallback=10:0:0@init\n";
  lane.ui_script = Post(0x12, 0);
  ASSERT_EQ(lane.Run(), 0);
  EXPECT_GE(Find(lane.EngineLog(), {"\"ev\":\"callback_result\",\"cmd\":3,\"result\":0"}), 0);
  EXPECT_GE(Find(lane.EngineLog(), {"\"ev\":\"callback_result\",\"cmd\":10,\"result\":0"}), 0);
}

TEST(HandOverTest, DelayedExits) {
  struct Case {
    const char* name;
    std::string plan;
    // Whether the engine's atexit handler left its line: a normal exit runs such handlers, a quick
    // exit does not.
    bool handlers_ran;
  };
  const Case cases[] = {
      {"4 with 0 ms: normal exit", "callback=4:0:0@init\n", true},
      {"5 with a negative delay: quick exit", "callback=5:0:-1@init\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane;
    lane.PutEngine("posinit");
    lane.engine_plan = c.plan + "atexit=1\nrestart=again\n";
    ASSERT_EQ(lane.Run(), 0);
    auto log = lane.EngineLog();
    // Shows that the engine got as far as its callback, so that the missing lines checked below
    // mean something.
    EXPECT_GE(Find(log, {"\"ev\":\"callback\""}), 0) << ::testing::PrintToString(log);
    EXPECT_EQ(Find(log, {"\"ev\":\"atexit\""}) >= 0, c.handlers_ran) << ::testing::PrintToString(log);
    // The process ends from within the callback's delay, before the normal stop that would call
    // PosClose.
    EXPECT_LT(Find(log, {"\"ev\":\"PosClose\""}), 0);
    EXPECT_TRUE(NoOrphans());  // no restart
  }
}

// A start that has not handed the process over within the bound the environment names says, on
// standard error, where each thread stands: here the engine holds inside PosInit, which the main
// thread's named frames show, below the launcher's hand-over.
TEST(HandOverTest, AStartThatHangsSaysWhereEachThreadStands) {
  // The launcher runs on a second thread because Run returns only when the process has ended, and
  // that waits for the file "release", which this thread writes once it has seen the report.
  Lane lane;
  lane.PutEngine("posinit");
  lane.engine_plan = "hold_until=" + lane.Path("release") + "\n";
  lane.ui_script = Post(0x12, 3);
  lane.extra_env = {"LUMOWIN_START_REPORT_SECONDS=1"};
  // The launcher's path and arguments follow the wrapper's, so the shell sees the path as $0 and
  // the rest as $@. It replaces itself with the launcher, whose standard error goes to .err.
  lane.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2> .err"};
  int exit_code = -2;
  std::thread launcher([&] { exit_code = lane.Run(); });
  // Reads the file afresh on each call, since the launcher is still writing it while the poll
  // below looks.
  const auto report = [&] {
    std::string all;
    for (const std::string& line : lane.Lines(".err")) all += line + "\n";
    return all;
  };
  // Waiting for the closing line, not the first one, means the text checked later is a whole
  // report.
  const bool said = plat::test_support::PollUntil(
      [&] { return report().find("lumowin: end of the report of the start") != std::string::npos; },
      std::chrono::seconds(60), std::chrono::milliseconds(10));
  // The release and the join come before any ASSERT: a return with the thread still joinable would
  // terminate the test program, and an unreleased engine would keep the join waiting.
  lane.Write("release", "");
  launcher.join();
  ASSERT_TRUE(said) << report();
  EXPECT_EQ(exit_code, 3);  // the start went on once the engine let go

  const std::string text = report();
  EXPECT_NE(text.find("lumowin: the start has not handed the process to the engine 1 s after it began "
                      "(LUMOWIN_START_REPORT_SECONDS); where each thread stands:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(start watch), the one writing this:"), std::string::npos) << text;
  // The main thread, in the engine's PosInit, called from the hand-over; and what the kernel says of it.
  const size_t frames = text.find("frames of thread ", text.find("frames of thread ") + 1);
  // This is the second thread's heading. Were there no heading at all, npos + 1 would wrap to 0
  // and the outer search would fail as well, so the assert covers both cases.
  ASSERT_NE(frames, std::string::npos) << text;
  const size_t init = text.find(" PosInit+0x", frames);
  EXPECT_NE(init, std::string::npos) << text;
  // Searching on from the PosInit frame checks the order too: the caller must be listed after the
  // function it called.
  EXPECT_NE(text.find("CLumowinApp::HandOver", init), std::string::npos) << text;
  // What the kernel says of both threads (the main one sleeps between its looks for the file, or runs).
  const size_t first_state = text.find("\n  state ");
  ASSERT_NE(first_state, std::string::npos) << text;
  // Starting one character past the first match makes this find a second state line, one for each
  // of the two threads.
  EXPECT_NE(text.find("\n  state ", first_state + 1), std::string::npos) << text;
}

}  // namespace
