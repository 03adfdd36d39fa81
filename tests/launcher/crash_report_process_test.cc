// A launcher whose engine faults inside PosInit2: the process writes its crash report into the lane
// folder and dies by the signal (the run ends without an exit code).
#include <dirent.h>
#include <sys/mman.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/shared_memory.h"
#include "tests/launcher/lane.h"

namespace {

// The text of the Crash_<pid>.txt in `dir` ("" when there is none); `pid` gets its pid.
std::string CrashReportIn(const std::string& dir, std::string* pid) {
  std::string found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("Crash_", 0) == 0 && name.size() > 10 && name.substr(name.size() - 4) == ".txt") {
        found = dir + "/" + name;
        *pid = name.substr(6, name.size() - 10);
      }
    }
    closedir(d);
  }
  if (found.empty()) return "";
  std::ifstream in(found);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A process killed by a signal never removes its index table (the next start of a product sweeps it).
// The launcher is a product, whose names carry no test instance prefix, so nothing else of this run
// would find it: the test removes the crashed launcher's tables itself.
void RemoveIndexTablesOf(const std::string& pid) {
  const size_t ours = 1 + plat::ShmInstancePrefix().size();  // "/" and the prefix a product has not
  for (const std::string& name : {"Global\\JovpIndex_" + pid, "JovpIndexProc_" + pid}) {
    ::shm_unlink(("/" + plat::ShmObjectName(name).substr(ours)).c_str());
  }
}

TEST(CrashReportProcessTest, EngineFaultInPosInit2WritesAReportAndEndsTheLauncher) {
  Lane lane;
  lane.PutEngine("posinit2");
  lane.engine_plan = "fault=1\n";
  // The sanitizer tree leaves the fault to the launcher's own handler.
  lane.extra_env.push_back("ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0");
  EXPECT_EQ(lane.Run(), -1);
  EXPECT_FALSE(Matching(lane.EngineLog(), {"\"ev\":\"fault\""}).empty());
  std::string pid;
  const std::string report = CrashReportIn(lane.dir(), &pid);
  ASSERT_FALSE(report.empty()) << "no Crash_<pid>.txt in " << lane.dir();
  RemoveIndexTablesOf(pid);
  EXPECT_NE(report.find(" EC= c0000005 PC="), std::string::npos);
  EXPECT_NE(report.find("Param=2  P0=00000001  P1=00000000 "), std::string::npos) << report.substr(0, 300);
  // The faulting frame lies in the engine, which is loaded from the descriptor its signature was
  // checked on (its function name shows once symbol names are looked up).
  const size_t stack = report.find("##Call Stack:\nAddress   Frame     Logical addr  Module\n");
  ASSERT_NE(stack, std::string::npos);
  const std::string first = report.substr(stack, report.find('\n', report.find("Module\n", stack) + 7) - stack);
  EXPECT_NE(first.find(" /proc/self/fd/"), std::string::npos) << first;
  // The named call stack names the engine's faulting function (undecorated), read from that module.
  const size_t named = report.find("\nCall Stack\n");
  ASSERT_NE(named, std::string::npos);
  const size_t frame = report.find("FuncName=", named);
  ASSERT_NE(frame, std::string::npos) << report.substr(named, 600);
  const std::string faulting = report.substr(frame, report.find('\n', frame) - frame);
  EXPECT_NE(faulting.find("SampleEngineFault("), std::string::npos) << report.substr(named, 600);
  EXPECT_NE(report.find("## Memory Overview"), std::string::npos);
}

}  // namespace
