// Files the launcher keeps in the lane folder under fixed names: an update killed half-way leaves
// nothing behind after the next start, and the start-up error record never goes through a link or
// waits on a pipe. The control files and the error record are used only in a lane nobody but root or
// the launcher's user may write, and only when nobody else could have written them; the work path and
// the engine's names they give stay inside the lane.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr uid_t kOtherUser = 65534;

// A control file that another user owns or may write, or any control file in a lane others may write
// (sticky or not), chooses neither the work path (where the update step runs) nor the engine.
TEST(LaneFilesTest, ControlFilesOthersCouldHaveWrittenChooseNothing) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* what;
    mode_t lane_mode;
    mode_t file_mode;
    bool other_owner;
    bool used;
  } const rows[] = {
      {"ours, in our lane", 0700, 0644, false, true},
      {"ours, others may write it", 0700, 0666, false, false},
      {"another user's, in our lane", 0755, 0644, true, false},
      {"ours, in a sticky lane open to all", 01777, 0644, false, false},
      {"another user's, in a sticky lane open to all", 01777, 0644, true, false},
      {"ours, in a lane others may write", 0777, 0644, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.other_owner && !root) continue;  // only root can give a file away
    Lane lane;
    lane.PutEngine("full", "lumo.dll");
    lane.PutEngine("full", "work/chosen.dll");
    lane.Write("work/lumo.ctl", "virtual:dll=chosen.dll\n");
    lane.Write("lumo.ctl", "virtual:workpath=work\nvirtual:dll=work/chosen.dll\n");
    ASSERT_EQ(::chmod(lane.Path("lumo.ctl").c_str(), r.file_mode), 0);
    if (r.other_owner) {
      ASSERT_EQ(::chown(lane.Path("lumo.ctl").c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::chmod(lane.dir().c_str(), r.lane_mode), 0);
    EXPECT_NE(lane.Run(), -1);
    ASSERT_EQ(::chmod(lane.dir().c_str(), 0700), 0);
    auto steps = lane.StepLog();
    EXPECT_EQ(Find(steps, {"\"step\":\"update_step\"", "\"cwd\":" + Q(lane.Path("work"))}) >= 0, r.used)
        << ::testing::PrintToString(steps);
    EXPECT_EQ(Find(lane.EngineLog(), {"\"ev\":\"load\"", "chosen.dll"}) >= 0, r.used)
        << ::testing::PrintToString(lane.EngineLog());
  }
}

// The error record: another user's file under its name in our lane is replaced by ours with the
// record (it no longer stops the record); in a lane others may write nothing is written at all.
TEST(LaneFilesTest, ErrorRecordIsWrittenOnlyIntoALaneNobodyElseMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  struct Row {
    const char* what;
    mode_t lane_mode;
    bool theirs_present;
    bool written;
  } const rows[] = {
      {"their file, open to all, in our lane", 0755, true, true},
      {"our sticky lane open to all", 01777, false, false},
      {"their file in our sticky lane open to all", 01777, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Lane lane;
    lane.PutEngine("posinit");
    lane.engine_plan = "posinit=0\nstatus=150\nmsg1=m1\n";  // a record and no dialog
    const std::string file = lane.Path("lumowin_errorfile.bin");
    if (r.theirs_present) {
      lane.Write("lumowin_errorfile.bin", "theirs");
      ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
      ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::chmod(lane.dir().c_str(), r.lane_mode), 0);
    EXPECT_NE(lane.Run({"-lane"}), -1);
    ASSERT_EQ(::chmod(lane.dir().c_str(), 0700), 0);
    // In a lane others may write the engine itself is refused, so no record is made there at all.
    if (r.written) {
      EXPECT_GE(Find(lane.StepLog(), {"\"step\":\"error_record\"", "\"status\":150"}), 0);
    }
    struct stat sb {};
    const bool exists = ::lstat(file.c_str(), &sb) == 0;
    if (r.written) {
      ASSERT_TRUE(exists);
      EXPECT_EQ(sb.st_uid, 0u);
      EXPECT_EQ(sb.st_mode & 07777, 0600u);
      EXPECT_EQ(ReadAll(file).rfind("DATS", 0), 0u);
    } else if (r.theirs_present) {
      ASSERT_TRUE(exists);
      EXPECT_EQ(sb.st_uid, kOtherUser);
      EXPECT_EQ(ReadAll(file), "theirs");
    } else {
      EXPECT_FALSE(exists);
    }
  }
}

// A work path or an engine name that leaves the lane, however spelt, is refused (the refusal is traced)
// and the update step runs in the lane: a pending update outside is never installed there.
TEST(LaneFilesTest, WorkPathAndEngineNamesStayInsideTheLane) {
  struct Row {
    const char* what;
    std::string line;  // the control line; OUT stands for the outside folder, LANE for the lane
    bool entered;
  } const rows[] = {
      {"absolute path outside", "virtual:workpath=OUT", false},
      {"dots out of the lane", "virtual:workpath=../" "OUTNAME", false},
      {"dots out and back through another folder", "virtual:workpath=inner/../../OUTNAME", false},
      {"backslashes out of the lane", "virtual:workpath=..\\OUTNAME", false},
      {"absolute path inside", "virtual:workpath=LANE/inner", true},
      {"dots that stay inside", "virtual:workpath=inner/../inner", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Lane lane;
    Lane outside;
    const std::string out_name = fs::path(outside.dir()).filename().string();
    ASSERT_EQ(::chmod(fs::path(lane.dir()).c_str(), 0700), 0);
    outside.Write("notes.txt", "old");
    outside.Write("notes.txt_new", "new");
    lane.Write("inner/notes.txt", "old");
    lane.Write("inner/notes.txt_new", "new");
    lane.PutEngine("full", "lumo.dll");
    std::string line = r.line;
    auto replace = [&](const std::string& from, const std::string& to) {
      for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
        line.replace(at, from.size(), to);
    };
    replace("OUTNAME", out_name);
    replace("OUT", outside.dir());
    replace("LANE", lane.dir());
    lane.Write("lumo.ctl", line + "\n");
    // Inside the work folder there is no engine: the start ends with the status that says so.
    EXPECT_EQ(lane.Run(), r.entered ? 4 : 0);
    auto steps = lane.StepLog();
    if (r.entered) {
      EXPECT_GE(Find(steps, {"\"step\":\"update_step\"", "\"cwd\":" + Q(lane.Path("inner"))}), 0)
          << ::testing::PrintToString(steps);
      EXPECT_EQ(ReadAll(lane.Path("inner/notes.txt")), "new");
    } else {
      EXPECT_GE(Find(steps, {"\"step\":\"install_trace\"", "Work path", "refused"}), 0)
          << ::testing::PrintToString(steps);
      EXPECT_GE(Find(steps, {"\"step\":\"update_step\"", "\"cwd\":" + Q(lane.dir())}), 0)
          << ::testing::PrintToString(steps);
      EXPECT_LT(Find(steps, {"\"step\":\"update_step\"", out_name}), 0) << ::testing::PrintToString(steps);
    }
    EXPECT_EQ(ReadAll(outside.Path("notes.txt")), "old");
    EXPECT_TRUE(fs::exists(outside.Path("notes.txt_new")));
    // Refused, the launcher stays in the lane and finds its engine there.
    if (!r.entered) {
      EXPECT_GE(Find(lane.EngineLog(), {"\"ev\":\"load\"", Q(lane.Path("lumo.dll"))}), 0);
    }
  }

  // An engine named outside the lane is not loaded; the lane's own is.
  Lane lane;
  Lane outside;
  outside.PutEngine("full", "lumo.dll");
  lane.PutEngine("full", "lumo.dll");
  lane.Write("lumo.ctl", "virtual:dll=" + outside.Path("lumo.dll") + "\nvirtual:dll=../" +
                             fs::path(outside.dir()).filename().string() + "/lumo.dll\n");
  EXPECT_EQ(lane.Run(), 0);
  auto loads = Matching(lane.EngineLog(), {"\"ev\":\"load\""});
  ASSERT_EQ(loads.size(), 1u) << ::testing::PrintToString(lane.EngineLog());
  EXPECT_NE(loads[0].find(Q(lane.Path("lumo.dll"))), std::string::npos) << loads[0];
  EXPECT_EQ(Matching(lane.StepLog(), {"\"step\":\"install_trace\"", "outside the lane"}).size(), 2u)
      << ::testing::PrintToString(lane.StepLog());
}

}  // namespace
