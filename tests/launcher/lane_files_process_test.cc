// Files the launcher keeps in the lane folder under fixed names: an update killed half-way leaves
// nothing behind after the next start, and the start-up error record never goes through a link or
// waits on a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/launcher/lane.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Temporaries(const Lane& lane) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(lane.dir()))
    if (e.path().filename().string().find(".lwupd.") != std::string::npos) out.push_back(e.path().filename());
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LaneFilesTest, KilledUpdatesLeaveNoTemporaryAfterTheNextStart) {
  Lane lane;
  lane.PutEngine("full");
  lane.Write("notes.txt", "old");
  lane.extra_env = {"LUMO_TEST_KILL_AT_REPLACE=notes.txt"};
  for (int kill = 0; kill < 3; ++kill) {
    SCOPED_TRACE(kill);
    lane.Write("notes.txt_new", std::string(100000, 'n'));
    EXPECT_EQ(lane.Run(), -1);  // killed with the copy complete and not yet in place
    EXPECT_FALSE(Temporaries(lane).empty());
    EXPECT_EQ(ReadAll(lane.Path("notes.txt")), "old");
  }
  lane.extra_env.clear();
  ASSERT_EQ(lane.Run(), 0);
  EXPECT_TRUE(Temporaries(lane).empty()) << ::testing::PrintToString(Temporaries(lane));
  EXPECT_EQ(ReadAll(lane.Path("notes.txt")), std::string(100000, 'n'));
  EXPECT_FALSE(fs::exists(lane.Path("notes.txt_new")));
}

TEST(LaneFilesTest, ErrorRecordNeverGoesThroughALinkNorWaitsOnAPipe) {
  struct Row {
    const char* name;
    bool link;
  } rows[] = {{"link", true}, {"pipe", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Lane lane;
    lane.PutEngine("posinit");
    lane.engine_plan = "posinit=0\nstatus=150\nmsg1=m1\n";  // a record and no dialog
    lane.Write("outside/target.bin", "");
    if (r.link) {
      fs::create_symlink(lane.Path("outside/target.bin"), lane.Path("lumowin_errorfile.bin"));
    } else {
      ASSERT_EQ(::mkfifo(lane.Path("lumowin_errorfile.bin").c_str(), 0600), 0);
    }
    EXPECT_NE(lane.Run({"-lane"}), -1);
    EXPECT_EQ(ReadAll(lane.Path("outside/target.bin")), "");
    EXPECT_GE(Find(lane.StepLog(), {"\"step\":\"error_record\"", "\"status\":150"}), 0);
  }
}

}  // namespace
