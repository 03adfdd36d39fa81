// One run with real windows: the launcher with its GTK interface and the GTK sample engine on a
// virtual X display. The engine saves a screenshot and presses its Quit button, which must end the
// launcher's GTK loop through callback 2 and the normal stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "tests/launcher/lane.h"

namespace {

TEST(GtkEndToEndTest, EngineWindowIsShownAndItsQuitButtonEndsTheLoop) {
  if (access("/usr/bin/xvfb-run", X_OK) != 0 || access("/usr/bin/Xvfb", X_OK) != 0) {
    GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  }
  Lane lane;
  lane.PutEngine("gtk");
  lane.scripted_ui = false;
  lane.wrapper = {"xvfb-run", "-a", "-s", "-screen 0 640x480x24"};
  lane.engine_plan = "quit_after_ms=300\nscreenshot=" + lane.Path("shot.png") + "\n";
  ASSERT_EQ(lane.Run({"--lane", "7"}), 0);
  // The wrapper stops its display server on the way out without waiting for it: it ends here.
  EXPECT_EQ(lane.ReapOrphans(1), 1);

  auto log = lane.EngineLog();
  int init = Find(log, {"\"ev\":\"PosInit\"", "\"cmdline\":\"--lane 7\""});
  int shot = Find(log, {"\"ev\":\"screenshot\",\"saved\":true"}, init);
  int quit = Find(log, {"\"ev\":\"quit_button\""}, shot);
  int close = Find(log, {"\"ev\":\"PosClose\""}, quit);
  EXPECT_TRUE(init >= 0 && shot > init && quit > shot && close > quit) << ::testing::PrintToString(log);
  EXPECT_EQ(Find(log, {"\"result\":0"}), -1);  // PosInit returned a window
  EXPECT_GT(std::filesystem::file_size(lane.Path("shot.png")), 1000u);
}

// The demo's road many times over, several starts at once and beside a busy thread on every processor:
// each start shows the engine's window (its screenshot is saved) and ends within the bound. A start that
// hangs says where its threads stand (LUMOWIN_START_REPORT_SECONDS, on the test's standard error) before
// the bound kills it.
TEST(GtkEndToEndTest, StartsAtOnceBesideLoadEachShowTheWindow) {
  if (access("/usr/bin/xvfb-run", X_OK) != 0 || access("/usr/bin/Xvfb", X_OK) != 0) {
    GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  }
  constexpr int kRounds = 5;
  constexpr int kAtOnce = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&stop] {
      unsigned spin = 0;
      while (!stop.load(std::memory_order_relaxed)) spin = spin * 1664525u + 1013904223u;
      (void)spin;
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<int> codes(kAtOnce, -2);
    std::vector<std::thread> starts;
    for (int i = 0; i < kAtOnce; ++i) {
      lanes.push_back(std::make_unique<Lane>());
      Lane& lane = *lanes.back();
      lane.PutEngine("gtk");
      lane.scripted_ui = false;
      lane.wrapper = {"xvfb-run", "-a", "-s", "-screen 0 640x480x24"};
      lane.engine_plan = "quit_after_ms=300\nscreenshot=" + lane.Path("shot.png") + "\n";
      lane.extra_env = {"LUMOWIN_START_REPORT_SECONDS=60"};
      lane.run_timeout_ms = 120000;
      starts.emplace_back([&lane, &code = codes[i]] { code = lane.Run(); });
    }
    for (std::thread& t : starts) t.join();
    // Each wrapper stops its display server on the way out without waiting for it: they end here.
    EXPECT_EQ(lanes[0]->ReapOrphans(kAtOnce), kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", start " + std::to_string(i));
      const auto log = lanes[i]->EngineLog();
      EXPECT_EQ(codes[i], 0) << ::testing::PrintToString(log);
      const int init = Find(log, {"\"ev\":\"PosInit\""});
      EXPECT_GE(Find(log, {"\"ev\":\"screenshot\",\"saved\":true"}, init), 0) << ::testing::PrintToString(log);
    }
  }
  stop.store(true);
  for (std::thread& t : load) t.join();
}

// The warning box drawn by GTK: Return takes the default button (No), Alt+Y the Yes button.
TEST(GtkEndToEndTest, WarningBoxDefaultsToNo) {
  if (access("/usr/bin/xvfb-run", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/install-deps installs them)";
  }
  struct Case {
    const char* key;
    bool loaded;
  };
  for (const Case& c : {Case{"Return", false}, Case{"alt+y", true}}) {
    SCOPED_TRACE(c.key);
    Lane lane;
    lane.PutEngine("full");
    lane.scripted_ui = false;
    lane.step_plan = "untrusted=lumo.dll\ninternet_fail=-1\n";
    // Runs the launcher, waits for its box to be viewable and presses the key in it. Focusing a window
    // the server has not yet mapped fails (BadMatch) and sends nothing, so that is tried again, within
    // a bound, until the key went.
    lane.Write("press.sh",
               "key=$1; shift\n\"$@\" & pid=$!\n"
               "n=0\n"
               "until xdotool search --sync --onlyvisible --name '^lumowin$' windowfocus --sync \\\n"
               "      key --clearmodifiers \"$key\"; do\n"
               "  n=$((n + 1)); [ $n -lt 300 ] && kill -0 $pid 2>/dev/null || break; sleep 0.2\n"
               "done\n"
               "wait $pid\n",
               true);
    lane.wrapper = {"xvfb-run", "-a", "/bin/sh", lane.Path("press.sh"), c.key};
    ASSERT_EQ(lane.Run(), c.loaded ? 0 : 2);  // No: the engine is not trusted
    EXPECT_EQ(lane.ReapOrphans(1), 1);  // the wrapper's display server
    EXPECT_EQ(Find(lane.EngineLog(), {"\"ev\":\"load\""}) >= 0, c.loaded);
  }
}

}  // namespace
