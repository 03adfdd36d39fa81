// One run with real windows: the launcher with its GTK interface and the GTK sample engine on a
// virtual X display. The engine saves a screenshot and presses its Quit button, which must end the
// launcher's GTK loop through callback 2 and the normal stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

  auto log = lane.EngineLog();
  int init = Find(log, {"\"ev\":\"PosInit\"", "\"cmdline\":\"--lane 7\""});
  int shot = Find(log, {"\"ev\":\"screenshot\",\"saved\":true"}, init);
  int quit = Find(log, {"\"ev\":\"quit_button\""}, shot);
  int close = Find(log, {"\"ev\":\"PosClose\""}, quit);
  EXPECT_TRUE(init >= 0 && shot > init && quit > shot && close > quit) << ::testing::PrintToString(log);
  EXPECT_EQ(Find(log, {"\"result\":0"}), -1);  // PosInit returned a window
  EXPECT_GT(std::filesystem::file_size(lane.Path("shot.png")), 1000u);
}

}  // namespace
