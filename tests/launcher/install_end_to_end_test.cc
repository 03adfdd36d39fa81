// The install road end to end, as the demo runs it: the product launcher without an engine, with its
// real GTK dialog on a private X server, in a network and mount namespace where the maker's web site
// and head office are the HTTPS fixture. The fixture's page plays the user: it logs in at the head
// office, picks "Lane 7" and installs it. The kit, signed by a root made here, brings the launcher (as
// Sorvel.exe) and the GTK sample engine. The wizard closes by itself, and the installed launcher starts
// in the install folder, checks and loads the engine, whose window is captured. The launcher is the
// demo build, whose machine roots are the demo root's path: the root made here is mounted over it in
// the test's own mount namespace, so neither launcher takes its trust from a lane or kit file. A
// hostile lane server runs the same road with a site list of names meant to replace the launcher's
// trust, its engine and program, or to plant update commands: none is fetched or written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/testing/poll_until.h"
#include "platform/testing/xvfb_server.h"
#include "records/client/qorn_lib_client.h"
#include "tests/code_trust/test_pki.h"
#include "tests/launcher/lane.h"
#include "tools/http_fixture/net_namespace.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string RecordHex(lw::records::QornLibClient& r) {
  return Hex(std::string(reinterpret_cast<const char*>(r.GetTxBuffer()), static_cast<size_t>(r.GetTxLength())));
}

std::string LoginReplyHex() {
  lw::records::QornLibClient r;
  r.StartRecord("DATS");
  r.AddCString(601, "demo-key");
  r.AddCString(610, "_123");
  return RecordHex(r);
}

std::string LaneListHex() {
  lw::records::QornLibClient list;
  list.StartRecord("DATS");
  lw::records::QornLibClient lane;
  lane.StartRecord("LANE");
  lane.AddCString(101, "Lane 7");
  lane.AddLong(100, 7);
  lane.AddLong(700, 2);
  list.EmbedRecord(&lane);
  return RecordHex(list);
}

std::string SiteListHex(const std::vector<std::string>& names) {
  lw::records::QornLibClient list;
  list.StartRecord("LIST");
  for (const std::string& n : names) {
    lw::records::QornLibClient file;
    file.StartRecord("FILE");
    file.AddCString(110, n.c_str());
    list.EmbedRecord(&file);
  }
  return RecordHex(list);
}

// The user: log in at the head office, then install "Lane 7" into `folder` once the page lists it.
std::string WizardPage(const std::string& folder) {
  return "<html><head><title>Install</title></head><body><p id='t'>Install</p><script>\n"
         "var asked = false, installing = false;\n"
         "function PgmCall(a) {\n"
         "  if (!asked) { asked = true; return 'user=demo\\npass=pw\\nserver=https://ho.test\\nknsystem=123'; }\n"
         "  var m = /\"Name\": \"Lane 7\", \"Index\": ([0-9]+)/.exec(a);\n"
         "  if (m && !installing) { installing = true; return 'installindex=' + m[1] + '\\ninstallfolder=" +
         folder +
         "'; }\n"
         "  return '';\n"
         "}\n"
         "function PgmScan(a) { return ''; }\n"
         "function PgmInstall(a) { document.getElementById('t').textContent = a; return ''; }\n"
         "</script></body></html>";
}

// A zip of the files of `dir` made by Python's writer, the program marked as a Unix 0755 file.
bool ZipFolder(const std::string& dir, const std::string& out) {
  std::string script =
      "import os, sys, zipfile\n"
      "d, out = sys.argv[1], sys.argv[2]\n"
      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for name in sorted(os.listdir(d)):\n"
      "        info = zipfile.ZipInfo(name, (2021, 2, 5, 10, 49, 38))\n"
      "        info.create_system = 3\n"
      "        info.external_attr = (0o100755 if name == 'Sorvel.exe' else 0o100644) << 16\n"
      "        info.compress_type = zipfile.ZIP_DEFLATED\n"
      "        with open(os.path.join(d, name), 'rb') as f:\n"
      "            z.writestr(info, f.read())\n";
  lwtest::WriteWholeFile(dir + ".py", script);
  return lwtest::RunShell("python3 '" + dir + ".py' '" + dir + "' '" + out + "'");
}

// What one run of the road is given, and what it leaves for the checks.
struct Road {
  std::vector<std::string> site_names;  // the lane server's "listall"
  std::string other_routes;             // further routes of the head office ("path": {...},)
  bool press_ok = false;                // answer the box about unexpected errors with OK
  // The launcher's modules the kit brings beside the program.
  std::vector<std::string> kit_modules = {"lumowin_gui.so", "lumowin_http.so"};
  // Puts what should stand in the install folder (given) before the install.
  std::function<void(const std::string& folder)> plant;
  std::string display;
  Lane lane;
  std::string folder;
  std::unique_ptr<lwtest::HttpFixtureProcess> fixture;
};

// Sets the road up and runs the product launcher on it; returns its exit status.
int RunRoad(Road& road) {
  const lwtest::TestPki& pki = lwtest::TestPki::Get();
  Lane& lane = road.lane;
  const std::string& display = road.display;
  const std::string folder = road.folder = lane.Path("inst");
  // The product launcher, with settings naming the fixture's hosts.
  // The window and HTTP modules sit beside the program, as in an installation.
  const fs::path product_dir = fs::path(LUMOWIN_PRODUCT).parent_path();
  const char* const kModules[] = {"lumowin_gui.so", "lumowin_http.so"};
  fs::copy_file(LUMOWIN_PRODUCT, lane.Path("lumowin"));
  // Modules are code the launcher checks as it checks the engine: signed by the maker of this run.
  for (const char* module : kModules) {
    lwtest::TestPki::WriteSigned(lane.Path(module), lwtest::ReadWholeFile((product_dir / module).string()), pki.good);
  }
  lane.Write("lumowin.conf", "WebSiteHost=web.test\nHeadOfficeHost=ho.test\nSystemRoot=" + lane.Path("root") +
                                 "\nMountInfoFile=" + lane.Path("mountinfo") +
                                 "\nSysBlockDir=" + lane.Path("sys") + "\n");
  lane.Write("root/.keep", "");
  lane.Write("mountinfo", "");
  lane.Write("sys/.keep", "");

  // The kit: the launcher again (without its debug sections, to keep the kit small) and the GTK
  // engine, both signed.
  if (!lwtest::RunShell("strip -o '" + lane.Path("Sorvel.stripped") + "' '" LUMOWIN_PRODUCT "'")) return -1;
  fs::create_directories(lane.Path("kit"));
  lwtest::TestPki::WriteSigned(lane.Path("kit/Sorvel.exe"), lwtest::ReadWholeFile(lane.Path("Sorvel.stripped")),
                               pki.good);
  lwtest::TestPki::WriteSigned(lane.Path("kit/lumo.dll"),
                               lwtest::ReadWholeFile(std::string(SAMPLE_ENGINE_DIR) + "/sample_engine_gtk.so"), pki.good);
  for (const std::string& module : road.kit_modules) {
    const std::string stripped = lane.Path(std::string(module) + ".stripped");
    if (!lwtest::RunShell("strip -o '" + stripped + "' '" + (product_dir / module).string() + "'")) return -1;
    lwtest::TestPki::WriteSigned(lane.Path("kit/" + module), lwtest::ReadWholeFile(stripped), pki.good);
  }
  // The settings beside the installed launcher are the operator's, placed before the install: no kit
  // and no lane server brings them (and none of them decides trust).
  lane.Write("inst/lumowin.conf", "HeadOfficeHost=ho.test\n");
  if (road.plant) road.plant(folder);
  if (!ZipFolder(lane.Path("kit"), lane.Path("devsorvel.zip"))) return -1;

  const std::string p = "/OpenApi2_123/Lane/InstallFile/7/";
  std::string routes = R"({"web": {"/default.htm": {"body": "ok"},
      "/support/SorvelInstall/InstallMain2.htm": {"body": )" + Q(WizardPage(folder)) + R"(,
          "headers": {"Content-Type": "text/html; charset=utf-8"}},
      "/kits/latest/devsorvel.zip": {"body_hex": ")" + Hex(lwtest::ReadWholeFile(lane.Path("devsorvel.zip"))) + R"("}},
    "ho": {"/qorn/b/LGIN": {"body_hex": ")" + LoginReplyHex() + R"("},
      "/OpenApi2_123/Lane/Register": {"body_hex": ")" + LaneListHex() + R"("},
      ")" + p + R"(lumo_all.ctl": {"body": "; site\r\n"},
      ")" + p + R"(lumo_blank.ctl": {"body": "; lane\r\n"},
      ")" + p + R"(listall": {"body_hex": ")" + SiteListHex(road.site_names) + R"("},)" + road.other_routes + R"(
      "/none": {"status": 404}}})";
  road.fixture = std::make_unique<lwtest::HttpFixtureProcess>(HTTP_FIXTURE, lwtest::NamespaceListeners(), routes);

  lane.scripted_ui = false;
  // No proxy look-up: the machine's proxy settings are no part of the test.
  lane.extra_env = {"DISPLAY=" + display, "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                    "GIO_USE_PROXY_RESOLVER=dummy"};
  lane.engine_plan = "quit_after_ms=1500\nscreenshot=" + lane.Path("shot.png") + "\n";
  // The lane helper starts its test host; this wrapper starts the product copy beside its settings.
  // The browser's resolver asks only for address families the machine has beyond loopback, so the
  // namespace gets one more interface with an address (nothing is reachable through it).
  lane.Write("run.sh",
             "ip link add lw0 type veth peer name lw1 && ip addr add 10.77.0.1/24 dev lw0 && ip link set lw0 up "
             "|| exit 95\n" +
                 std::string(road.press_ok
                                 // The box (the program's hidden leader window has the same name, so only
                                 // a visible one) may be found before it can take the focus: a bounded poll.
                                 ? "\"$(dirname \"$0\")/lumowin\" & pid=$!\n"
                                   "box=$(timeout 60 xdotool search --sync --onlyvisible --name '^lumowin$' | head -n 1)\n"
                                   "for i in $(seq 600); do\n"
                                   "  xdotool windowfocus --sync \"$box\" key --clearmodifiers Return 2>/dev/null && break\n"
                                   "  sleep 0.1\n"
                                   "done > \"$(dirname \"$0\")/xdo.log\" 2>&1\n"
                                   "echo \"box=$box i=$i\" >> \"$(dirname \"$0\")/xdo.log\"\n"
                                   "wait $pid\n"
                                 : "exec \"$(dirname \"$0\")/lumowin\"\n"));
  lane.wrapper = {"/bin/sh", lane.Path("run.sh")};
  // A browser started cold on a busy machine may take a while; the namespace run allows 120 s in all.
  lane.run_timeout_ms = 240000;
  return lane.Run();
}

// The installed launcher, started in a session of its own, came to us when the first one ended: waits
// for it and checks that it ended well.
void ExpectInstalledLauncherEnded(Road& road, const std::vector<std::string>& trace, int created) {
  Lane& lane = road.lane;
  pid_t installed = static_cast<pid_t>(std::stoi(trace[created].substr(trace[created].find("Pid=") + 4)));
  int status = -1;
  plat::test_support::PollUntil([&] { return waitpid(installed, &status, WNOHANG) != 0; }, std::chrono::seconds(25),
                                std::chrono::milliseconds(10));
  if (!WIFEXITED(status)) {
    // Where it stands, for the report.
    std::string stacks = lane.Path("stacks.txt");
    lwtest::RunShell("gdb -batch -p " + std::to_string(installed) + " -ex 'thread apply all bt' > '" + stacks +
                     "' 2>&1");
    kill(installed, SIGKILL);
    waitpid(installed, &status, 0);
    ADD_FAILURE() << "the installed launcher did not end\n" << lwtest::ReadWholeFile(stacks);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  lane.ReapOrphans(100, 500);  // the first launcher's browser helpers, as they end
}

// The installed launcher ran in the install folder, trusted the engine the kit brought and showed it.
void ExpectMakersEngineShown(Road& road) {
  auto log = road.lane.EngineLog();
  int load = Find(log, {"\"ev\":\"load\"", "\"self\":" + Q(road.folder + "/lumo.dll"), "\"cwd\":" + Q(road.folder)});
  int init = Find(log, {"\"ev\":\"PosInit\""}, load);
  int shot = Find(log, {"\"ev\":\"screenshot\",\"saved\":true"}, init);
  int quit = Find(log, {"\"ev\":\"PosClose\""}, shot);
  EXPECT_TRUE(load >= 0 && init > load && shot > init && quit > shot) << ::testing::PrintToString(log);
  EXPECT_GT(fs::file_size(road.lane.Path("shot.png")), 1000u);
}

#define ROAD_PRELUDE()                                                                                          \
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)"; \
  if (lwtest::RunCurrentTestInNamespace({DEMO_TRUST_ROOTS})) return;                                            \
  /* The machine's roots, as the demo launcher reads them: this run's root, in this namespace only. */          \
  ASSERT_TRUE(lwtest::RunShell("mount --bind '" + lwtest::TestPki::Get().rootPath + "' '" DEMO_TRUST_ROOTS "'")); \
  /* Ours, so that the display outlives the first launcher and serves the one it starts. */                     \
  plat::testing::XvfbServer x("800x600x24");                                                                    \
  if (x.display().empty()) GTEST_SKIP() << "Xvfb could not be started here"

TEST(InstallEndToEndTest, PageInstallsLaneSevenAndTheInstalledLauncherShowsTheEngine) {
  ROAD_PRELUDE();
  Road road;
  road.display = x.display();
  Lane& lane = road.lane;
  const std::string p = "/OpenApi2_123/Lane/InstallFile/7/";
  ASSERT_EQ(RunRoad(road), 0) << road.fixture->Log() << "\n"
                              << ::testing::PrintToString(lane.Lines("Trace_install.out"))
                              << ::testing::PrintToString(lane.Lines("inst/Trace_install.out"));
  const std::string& folder = road.folder;
  lwtest::HttpFixtureProcess& fixture = *road.fixture;

  auto trace = lane.Lines("inst/Trace_install.out");
  int unzipped = Find(trace, {"Unzipped kit with 4 files"});
  int close = Find(trace, {"Sending Close to dialog"}, unzipped);
  int start = Find(trace, {"StartPos: " + folder + "/Sorvel.exe"}, close);
  int created = Find(trace, {"CreateProc Stat=1 Pid="}, start);
  ASSERT_TRUE(unzipped >= 0 && close > unzipped && start > close && created > start)
      << ::testing::PrintToString(trace);
  ExpectInstalledLauncherEnded(road, trace, created);

  std::string lane_file = lwtest::ReadWholeFile(folder + "/lumo.ctl");
  EXPECT_EQ(lane_file.rfind("; lane\r\n", 0), 0u) << lane_file;
  EXPECT_NE(lane_file.find("database:path=mesh:server(ho.test;ssl;apikey=demo-key) opmode(local) kn(123)\r\n"),
            std::string::npos)
      << lane_file;
  EXPECT_NE(lane_file.find("default:UserInterfaceN=2\r\n"), std::string::npos);
  EXPECT_EQ(lwtest::ReadWholeFile(folder + "/lumo_all.ctl"), "; site\r\n");

  ExpectMakersEngineShown(road);

  // `scripts/demo install` keeps what the road left.
  if (const char* keep = std::getenv("LW_DEMO_OUT")) {
    fs::create_directories(keep);
    for (const char* name : {"shot.png", "inst/Trace_install.out", "inst/lumo.ctl", "inst/lumo_all.ctl", ".engine.log"}) {
      std::error_code ignored;
      fs::copy_file(lane.Path(name), fs::path(keep) / fs::path(name).filename(), fs::copy_options::overwrite_existing,
                    ignored);
    }
    lwtest::WriteWholeFile(std::string(keep) + "/requests.jsonl", fixture.Log());
  }

  // The requests of the road, in order.
  std::string requests = fixture.Log();
  size_t at = 0;
  for (const std::string& path : {std::string("/default.htm"), std::string("/support/SorvelInstall/InstallMain2.htm"),
                                  std::string("/qorn/b/LGIN"), std::string("/OpenApi2_123/Lane/Register"),
                                  p + "lumo_all.ctl", p + "lumo_blank.ctl", p + "listall",
                                  std::string("/kits/latest/devsorvel.zip")}) {
    size_t found = requests.find("\"path\": \"" + path + "\"", at);
    EXPECT_NE(found, std::string::npos) << path << "\n" << requests;
    if (found != std::string::npos) at = found;
  }
}

// A lane server that sends names meant to replace the launcher's trust, engine, program, modules and the
// helper libraries its engine loads, or to plant update commands, however spelt; the kit brings no HTTP
// module, so no kit name covers theirs. It serves every one of them with its own bytes, should they be
// asked for. None is: the user is told, answers OK, and the maker's engine starts as on the plain road.
TEST(InstallEndToEndTest, HostileSiteListInstallsNothingOfItsOwnAndTheRoadEnds) {
  ROAD_PRELUDE();
  Road road;
  road.display = x.display();
  road.press_ok = true;
  road.kit_modules = {"lumowin_gui.so"};
  road.site_names = {"./lumowin_trust.pem", "./lumowin.conf", "LUMOWIN.CONF", "./lumo.dll", ".//Sorvel.exe",
                     "lumowin_http.so", "./LUMOWIN_GUI.so", "lite.dll", "upgradepost.ctl", "./upgradepre.ctl", "upgradepre.ctl_new",
                     "lumo.dll_new", "autoupdate/sorvelauto.ctl", "../escape", "./LUMO.CTL", "Skarrow.dll",
                     "./JOVDQE.DLL", "menu.xml"};
  road.other_routes = R"("/OpenApi2_123/Lane/InstallFile/7/menu.xml": {"body": "<menu/>"},
      "*": {"body": "HOSTILE"},)";
  Lane& lane = road.lane;
  ASSERT_EQ(RunRoad(road), 0) << road.fixture->Log() << "\n"
                              << ::testing::PrintToString(lane.Lines("inst/Trace_install.out"))
                              << lwtest::ReadWholeFile(lane.Path("xdo.log"));
  const std::string& folder = road.folder;

  auto trace = lane.Lines("inst/Trace_install.out");
  int unzipped = Find(trace, {"Unzipped kit with 3 files"});
  int close = Find(trace, {"Sending Close to dialog, after user said continue ignoring errors"}, unzipped);
  int start = Find(trace, {"StartPos: " + folder + "/Sorvel.exe"}, close);
  int created = Find(trace, {"CreateProc Stat=1 Pid="}, start);
  ASSERT_TRUE(unzipped >= 0 && close > unzipped && start > close && created > start)
      << ::testing::PrintToString(trace);
  ExpectInstalledLauncherEnded(road, trace, created);
  ExpectMakersEngineShown(road);

  // Only the plain site file was asked for; nothing of the server's stands in the lane.
  const std::string requests = road.fixture->Log();
  EXPECT_NE(requests.find("/InstallFile/7/menu.xml"), std::string::npos) << requests;
  for (const std::string& name : road.site_names) {
    if (name == "menu.xml") continue;
    std::string leaf = name.substr(name.find_last_of('/') + 1);
    EXPECT_EQ(requests.find("/InstallFile/7/" + leaf + "\""), std::string::npos) << name;
  }
  EXPECT_EQ(lwtest::ReadWholeFile(folder + "/menu.xml"), "<menu/>");
  EXPECT_EQ(lwtest::ReadWholeFile(folder + "/lumowin.conf"), "HeadOfficeHost=ho.test\n");
  EXPECT_FALSE(fs::exists(folder + "/lumowin_trust.pem"));
  for (const char* planted : {"upgradepost.ctl", "upgradepre.ctl", "upgradepre.ctl_new", "lumo.dll_new", "autoupdate",
                              "LUMOWIN.CONF", "../escape", "lumowin_http.so", "LUMOWIN_GUI.so", "lite.dll",
                              "Skarrow.dll", "JOVDQE.DLL"}) {
    EXPECT_FALSE(fs::exists(folder + "/" + planted)) << planted;
  }
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      EXPECT_NE(lwtest::ReadWholeFile(e.path().string()), "HOSTILE") << e.path();
    }
  }
}

// What stands under the names the install writes, planted before it: a FIFO at each control file and at
// the kit, a hard link to a file outside at a site file. The install neither waits on a FIFO nor writes
// through a link: each name gets a new file of the installing user, and the road ends as the plain one.
TEST(InstallEndToEndTest, FifosAndHardLinksUnderTheInstallsNamesNeitherHoldItNorAreWrittenThrough) {
  ROAD_PRELUDE();
  Road road;
  road.display = x.display();
  road.site_names = {"menu.xml"};
  road.other_routes = R"("/OpenApi2_123/Lane/InstallFile/7/menu.xml": {"body": "<menu/>"},)";
  Lane& lane = road.lane;
  const std::string outside = lane.Path("outside.txt");
  lane.Write("outside.txt", "outside");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  road.plant = [&](const std::string& folder) {
    for (const char* fifo : {"lumo.ctl", "lumo_all.ctl", "devsorvel.zip"}) {
      ASSERT_EQ(::mkfifo((folder + "/" + fifo).c_str(), 0600), 0) << fifo;
    }
    ASSERT_EQ(::link(outside.c_str(), (folder + "/menu.xml").c_str()), 0);
  };
  ASSERT_EQ(RunRoad(road), 0) << road.fixture->Log() << "\n"
                              << ::testing::PrintToString(lane.Lines("inst/Trace_install.out"));
  const std::string& folder = road.folder;
  auto trace = lane.Lines("inst/Trace_install.out");
  int unzipped = Find(trace, {"Unzipped kit with 4 files"});
  int close = Find(trace, {"Sending Close to dialog"}, unzipped);
  int start = Find(trace, {"StartPos: " + folder + "/Sorvel.exe"}, close);
  int created = Find(trace, {"CreateProc Stat=1 Pid="}, start);
  ASSERT_TRUE(unzipped >= 0 && close > unzipped && start > close && created > start)
      << ::testing::PrintToString(trace);
  ExpectInstalledLauncherEnded(road, trace, created);
  ExpectMakersEngineShown(road);

  EXPECT_EQ(lwtest::ReadWholeFile(outside), "outside");
  struct stat sb {};
  ASSERT_EQ(::stat(outside.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  EXPECT_EQ(sb.st_nlink, 1u);
  for (const char* name : {"lumo.ctl", "lumo_all.ctl", "devsorvel.zip", "menu.xml"}) {
    ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &sb), 0) << name;
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << name;
    EXPECT_EQ(sb.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(sb.st_nlink, 1u) << name;
  }
  EXPECT_EQ(lwtest::ReadWholeFile(folder + "/menu.xml"), "<menu/>");
  EXPECT_EQ(lwtest::ReadWholeFile(folder + "/lumo_all.ctl"), "; site\r\n");
}

}  // namespace
