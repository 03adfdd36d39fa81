// The toolkit stays out of a start that shows no window, and the HTTP stack out of one that goes on line
// for nothing: the launcher, with a display named and its own user interface, hands over to a trusted
// engine whose PosInit2 runs the engine's own loop; while the engine holds there, the launcher
// process's memory map is read from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/poll_until.h"
#include "tests/launcher/lane.h"

namespace {

// The engine's pid from its "holding" line, once it is there (at most 20 s).
int WaitForHolding(const Lane& lane) {
  int pid = -1;
  plat::test_support::PollUntil(
      [&] {
        for (const std::string& line : Matching(lane.EngineLog(), {"\"ev\":\"holding\""})) {
          size_t at = line.find("\"pid\":");
          if (at != std::string::npos) pid = std::stoi(line.substr(at + 6));
        }
        return pid >= 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(5));
  return pid;
}

TEST(GuiStackTest, EngineThatRunsItsOwnLoopStartsWithoutTheToolkit) {
  Lane lane;
  lane.PutEngine("full");
  lane.scripted_ui = false;
  lane.extra_env = {"DISPLAY=:97"};  // named, never opened: nothing here needs a window
  lane.engine_plan = "hold_until=" + lane.Path("release") + "\n";
  int exit_code = -2;
  std::thread launcher([&] { exit_code = lane.Run(); });

  int pid = WaitForHolding(lane);
  std::string maps;
  if (pid > 0) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << in.rdbuf();
    maps = text.str();
  }
  lane.Write("release", "");
  launcher.join();

  ASSERT_GT(pid, 0) << "the engine never reached PosInit2";
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(maps.find(lane.Path("lumo.dll")), std::string::npos) << "the map was not read while the engine ran";
  for (const char* library :
       {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "lumowin_gui", "libcurl", "lumowin_http"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  }
}

}  // namespace
