// The USB install road in the real launcher (test host) with the real finders and page requests: a
// stick (a removable drive in a fake mount table and sysfs) whose instructions name the folder to run.
// A stick that names a folder of its own, holding a launcher, its settings and an engine of its own,
// must not have any of it run; a stick that names an installed lane on a fixed drive starts the
// launcher there, which loads the engine installed beside it. Runs in a network and mount namespace
// so that the DNS finder asks nobody outside.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/testing/namespaces.h"
#include "platform/testing/owned_root.h"
#include "tests/launcher/lane.h"

namespace {

namespace fs = std::filesystem;

// Loopback up and a resolver file of our own, the page ender in the background, then the launcher.
const char* kNamespaceScript = R"sh(set -u
lane=$1; shift
ip link set lo up || exit 90
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' > "$lane/resolv.conf"
mount --bind "$lane/resolv.conf" /etc/resolv.conf || exit 91
"$lane/actions.sh" "$lane" & actpid=$!
"$@"; rc=$?
kill $actpid 2>/dev/null; wait $actpid 2>/dev/null
exit $rc
)sh";

// Ends the page once the install worker has said what it made of the stick (bounded wait).
const char* kActions = R"sh(lane=$1
i=0
until grep -sq 'USB install' "$lane/Trace_install.out" "$lane/.steps.log"; do
  i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05
done
touch "$lane/close"
)sh";

bool NamespacesRefused() {
  if (access("/usr/bin/unshare", X_OK) != 0) return true;
  std::string probe = "/usr/bin/unshare --net --mount";
  if (geteuid() != 0) probe += " --map-root-user";
  return std::system((probe + " /bin/true 2>/dev/null").c_str()) != 0;
}

struct StickCase {
  const char* name;
  const char* outputpath;  // relative to the lane
  bool started;            // the named launcher starts (and loads the maker's engine beside it)
};

class UsbInstallTest : public ::testing::TestWithParam<StickCase> {};

TEST_P(UsbInstallTest, OnlyALaneOffTheStickIsStarted) {
  if (NamespacesRefused()) GTEST_SKIP() << "the system refuses network and mount namespaces here";
  const StickCase& c = GetParam();
  Lane lane;
  // The stick: a genuine launcher, settings and an engine of its own in a folder the instructions name.
  lane.Write("usb/TavelinInstall.txt", "name=Store 12\noutputpath=" + lane.Path(c.outputpath) + "\n");
  fs::create_directories(lane.Path("usb/inst"));
  fs::copy_file(LUMOWIN_TESTHOST, lane.Path("usb/inst/Sorvel.exe"));
  lane.PutEngine("hostile", "usb/inst/lumo.dll");
  lane.Write("usb/inst/lumowin.conf", "EngineTrustRoot=lumowin_trust.pem\n");
  lane.Write("usb/inst/lumowin_trust.pem", "-----BEGIN CERTIFICATE-----\n");
  // A lane installed on the fixed drive, and a link from the fixed drive onto the stick.
  fs::create_directories(lane.Path("root/pos"));
  fs::copy_file(LUMOWIN_TESTHOST, lane.Path("root/pos/Sorvel.exe"));
  lane.PutEngine("full", "root/pos/lumo.dll");
  fs::create_directory_symlink(lane.Path("usb/inst"), lane.Path("root/link"));
  lane.Write("sys/sdz/dev", "8:240\n");
  lane.Write("sys/sdz/removable", "1\n");
  lane.Write("sys/sda/dev", "8:0\n");
  lane.Write("sys/sda/removable", "0\n");
  lane.Write("mountinfo", "22 1 8:0 / " + lane.Path("root") + " rw - ext4 /dev/sda rw\n23 1 8:240 / " +
                              lane.Path("usb") + " rw - vfat /dev/sdz rw\n");
  lane.Write("ns.sh", kNamespaceScript, true);
  lane.Write("actions.sh", kActions, true);
  lane.step_plan = "real_scans=1\nreal_requests=1\nusb_scan_period_ms=100\nsystem_root=" + lane.Path("root") +
                   "\nmountinfo_file=" + lane.Path("mountinfo") + "\nsys_block_dir=" + lane.Path("sys") + "\n";
  // The page asks to install the first entry (the stick, the only one found) at every status call.
  lane.ui_script = "{\"on\":\"page\",\"play\":true,\"until_file\":" + Q(lane.Path("close")) + ",\"max_ms\":25000}\n";
  for (int i = 0; i < 60; ++i)
    lane.ui_script += "{\"on\":\"page_answer\",\"function\":\"PgmCall\",\"answer\":\"installindex=0\\ninstallfolder=\"}\n";
  lane.wrapper = plat::test_support::UnshareCommand({"--net", "--mount"},
                                                    plat::test_support::ProgramAndModules(LUMOWIN_TESTHOST));
  lane.wrapper.insert(lane.wrapper.end(), {"/bin/sh", lane.Path("ns.sh"), lane.dir()});
  // A lane refused leaves the normal start, which finds no engine here.
  ASSERT_EQ(lane.Run(), c.started ? 0 : 4);
  if (c.started) {
    EXPECT_EQ(lane.ReapOrphans(1), 1);
  }

  auto steps = lane.StepLog();
  auto log = lane.EngineLog();
  EXPECT_LT(Find(log, {"hostile_code_ran"}), 0) << ::testing::PrintToString(log);
  EXPECT_TRUE(Matching(lane.Transcript(), {"unexpected"}).empty()) << ::testing::PrintToString(lane.Transcript());
  // The worker read the stick and judged the folder it names.
  auto trace = lane.Lines("Trace_install.out");
  EXPECT_GE(Find(trace, {c.started ? "USB install: start" : "USB install refused"}), 0) << ::testing::PrintToString(trace);
  if (c.started) {
    EXPECT_GE(Find(steps, {"CreateProc Stat=1"}), 0) << ::testing::PrintToString(steps);
    EXPECT_GE(Find(log, {"\"ev\":\"load\"", "\"cwd\":" + Q(lane.Path("root/pos"))}), 0) << ::testing::PrintToString(log);
  } else {
    EXPECT_LT(Find(steps, {"CreateProc"}), 0) << ::testing::PrintToString(steps);
    EXPECT_LT(Find(steps, {"StartPos:"}), 0) << ::testing::PrintToString(steps);
    EXPECT_GE(Find(steps, {"Continuing to normal start"}), 0) << ::testing::PrintToString(steps);
    EXPECT_LT(Find(log, {"\"ev\":\"load\""}), 0) << ::testing::PrintToString(log);
  }
  // Nothing on the stick was changed or added.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(lane.Path("usb/inst"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Sorvel.exe", "lumo.dll", "lumowin.conf", "lumowin_trust.pem"}));
}

INSTANTIATE_TEST_SUITE_P(Table, UsbInstallTest,
                         ::testing::Values(StickCase{"FolderOnTheStick", "usb/inst", false},
                                           StickCase{"LinkFromTheFixedDriveOntoTheStick", "root/link", false},
                                           StickCase{"DotsBackOntoTheStick", "root/pos/../../usb/./inst", false},
                                           StickCase{"InstalledLaneOnAFixedDrive", "root/pos", true}),
                         [](const ::testing::TestParamInfo<StickCase>& info) { return std::string(info.param.name); });

// Whatever an install named, the start-up starts the program only where it really stands in that
// folder: not through a link out of it, not on a removable drive.
TEST(InstalledProgramPlaceTest, ProgramIsStartedOnlyFromItsFolderOffRemovableDrives) {
  struct Row {
    const char* name;
    const char* program;  // as the install names it, relative to the lane
    bool started;
  } rows[] = {
      {"in its folder", "fixed/pos/Sorvel.exe", true},
      {"a link out of its folder", "fixed/linked/Sorvel.exe", false},
      {"on a removable drive", "usb/pos/Sorvel.exe", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Lane lane;
    for (const char* folder : {"fixed/pos", "usb/pos", "fixed/elsewhere"}) {
      // The started program sees itself as /dev/fd/N: it writes to a fixed place.
      lane.Write(std::string(folder) + "/Sorvel.exe", "#!/bin/sh\ntouch " + lane.Path("started") + "\n", true);
    }
    fs::create_directories(lane.Path("fixed/linked"));
    fs::create_symlink(lane.Path("fixed/elsewhere/Sorvel.exe"), lane.Path("fixed/linked/Sorvel.exe"));
    lane.Write("sys/sdz/dev", "8:240\n");
    lane.Write("sys/sdz/removable", "1\n");
    lane.Write("mountinfo", "23 1 8:240 / " + lane.Path("usb") + " rw - vfat /dev/sdz rw\n");
    lane.step_plan = "folder_scan_count=1\nstart_program=" + lane.Path(r.program) + "\nmountinfo_file=" +
                     lane.Path("mountinfo") + "\nsys_block_dir=" + lane.Path("sys") + "\n";
    lane.ui_script = "{\"on\":\"page\",\"close_value\":0}\n";
    ASSERT_EQ(lane.Run(), r.started ? 0 : 4);
    if (r.started) {
      EXPECT_EQ(lane.ReapOrphans(1), 1);
    }
    auto steps = lane.StepLog();
    EXPECT_EQ(fs::exists(lane.Path("started")), r.started) << ::testing::PrintToString(steps);
    EXPECT_EQ(Find(steps, {"StartPos refused"}) >= 0, !r.started) << ::testing::PrintToString(steps);
    EXPECT_EQ(Find(steps, {"Continuing to normal start"}) >= 0, !r.started);
    EXPECT_TRUE(Matching(lane.Transcript(), {"unexpected"}).empty()) << ::testing::PrintToString(lane.Transcript());
  }
}

}  // namespace
