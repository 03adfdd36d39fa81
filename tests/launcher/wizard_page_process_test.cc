// The wizard's page dialog in the real launcher with the scripted page: the warning page for an
// untrusted engine, and the install wizard with the real finders against a DNS fixture, a temporary
// system root and a fake mount table and sysfs, in a network, mount and host-name namespace of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "tests/launcher/lane.h"

namespace {

TEST(WizardPageTest, WarningPageIsCalledAndItsCloseRequestLetsTheEngineLoad) {
  Lane lane;
  lane.PutEngine("full");
  lane.step_plan = "untrusted=lumo.dll\n";
  lane.ui_script =
      "{\"on\":\"page\",\"play\":true,\"max_ms\":15000}\n"
      "{\"on\":\"page_answer\",\"function\":\"PgmCall\",\"answer\":\"user=u\\nclosedialog=1\\n\"}\n";
  ASSERT_EQ(lane.Run({"--lane", "3"}), 0);
  auto t = lane.Transcript();
  int page = Find(t, {"\"event\":\"page\"", "CodeNotSigned.htm#0,1", "\"flags\":3", "\"play\":true"});
  int call = Find(t, {"\"event\":\"page_call\",\"function\":\"PgmCall\",\"argument\":" + Q("{ \"Text\":\"check\"}")},
                  page);
  int end = Find(t, {"\"event\":\"page_end\",\"result\":2"}, call);
  EXPECT_TRUE(page >= 0 && call > page && end > call) << ::testing::PrintToString(t);
  EXPECT_TRUE(Matching(t, {"unexpected"}).empty()) << ::testing::PrintToString(t);
  EXPECT_GE(Find(lane.EngineLog(), {"\"ev\":\"load\""}), 0);
  auto requests = Matching(lane.StepLog(), {"\"step\":\"page_request\""});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"id\":1,\"op\":1,\"user\":\"u\""), std::string::npos) << requests[0];
}

TEST(WizardPageTest, WarningPageClosedWithoutAnAnswerRefusesTheEngine) {
  Lane lane;
  lane.PutEngine("full");
  lane.step_plan = "untrusted=lumo.dll\n";
  lane.ui_script =
      "{\"on\":\"page\",\"play\":true,\"until\":\"check\"}\n"
      "{\"on\":\"page_answer\",\"answer\":\"closedialog=0\"}\n";
  ASSERT_EQ(lane.Run(), 2);  // the engine is not trusted
  EXPECT_LT(Find(lane.EngineLog(), {"\"ev\":\"load\""}), 0);
  EXPECT_GE(Find(lane.Transcript(), {"\"event\":\"page_end\",\"result\":2"}), 0);
}

// --- In a namespace -------------------------------------------------------------------------------

// Why namespaces cannot be used here; empty when they can.
std::string NamespaceRefusal() {
  if (access("/usr/bin/unshare", X_OK) != 0) return "unshare is not installed";
  std::vector<std::string> args = {"/usr/bin/unshare", "--net", "--mount", "--uts"};
  if (geteuid() != 0) args.push_back("--map-root-user");
  args.push_back("/bin/true");
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the system refuses network and mount namespaces to this user (unshare failed)";
}

// The script run inside the namespace: loopback up, our resolver file bind-mounted over the system's,
// a host name without a domain (the resolver's search entry gives it), the DNS fixture, then the
// launcher; the fixture is stopped and waited for on the way out.
const char* kNamespaceScript = R"sh(set -u
lane=$1; dns=$2; shift 2
ip link set lo up || exit 90
printf 'nameserver 127.0.0.1\nsearch store.test\noptions attempts:1 timeout:2\n' > "$lane/resolv.conf"
mount --bind "$lane/resolv.conf" /etc/resolv.conf || exit 91
hostname lane || exit 92
"$dns" --addr 127.0.0.1 --port 53 --log "$lane/dns.log" --ready "$lane/dns.ready" \
  --txt _tavelinpos._tcp.store.test=hello \
  --srv _tavelinpos._tcp.store.test=srv1.store.test:8099 \
  --srv _tavelinpos._tcp.store.test=srv1.store.test:8099 \
  --srv _tavelinpos._tcp.store.test=.:0 &
dnspid=$!
i=0; while [ ! -e "$lane/dns.ready" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
[ -e "$lane/dns.ready" ] || { kill $dnspid; wait $dnspid; exit 93; }
if [ -x "$lane/actions.sh" ]; then "$lane/actions.sh" "$lane" & actpid=$!; else actpid=; fi
"$@"; rc=$?
kill $dnspid; wait $dnspid 2>/dev/null
[ -n "$actpid" ] && { kill $actpid 2>/dev/null; wait $actpid 2>/dev/null; }
exit $rc
)sh";

// Takes the kit out once the page has shown it, puts it back once the page says it is gone, and ends
// the page once a second kit entry has been shown. Every wait is bounded.
const char* kUsbActions = R"sh(lane=$1
found='\"USB\": { \"Text\": \"Found\"'
waitfor() { i=0; until "$@"; do i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05; done; }
waitfor grep -sqF "$found" "$lane/.transcript"
cp "$lane/mountinfo.fixed" "$lane/mountinfo"
waitfor grep -sqF 'Insert USB key' "$lane/.transcript"
sleep 0.5
cp "$lane/mountinfo.usb" "$lane/mountinfo"
last() { tail -n 1 "$lane/.transcript" | grep -qF "$found"; }
waitfor last
touch "$lane/close"
)sh";

class WizardNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = NamespaceRefusal();
    if (!why.empty()) GTEST_SKIP() << "DNS finder tests need a namespace: " << why;
  }
  // Runs the test host with the real finders in a namespace.
  int RunInNamespace(Lane& lane, const std::string& plan) {
    lane.Write("ns.sh", kNamespaceScript, true);
    lane.step_plan = "real_scans=1\nusb_scan_period_ms=100\nsystem_root=" + lane.Path("root") +
                     "\nmountinfo_file=" + lane.Path("mountinfo") + "\nsys_block_dir=" + lane.Path("sys") + "\n" +
                     plan;
    lane.wrapper = {"unshare", "--net", "--mount", "--uts"};
    if (geteuid() != 0) lane.wrapper.push_back("--map-root-user");
    lane.wrapper.insert(lane.wrapper.end(), {"/bin/sh", lane.Path("ns.sh"), lane.dir(), DNS_FIXTURE});
    return lane.Run();
  }
};

TEST_F(WizardNamespaceTest, FindersFillThePageAndKitsComeAndGo) {
  Lane lane;
  lane.Write("root/TavelinA/Pos/lumo.dll", "");
  lane.Write("root/tavelinB/readme", "");
  lane.Write("sys/sdz/dev", "8:240\n");
  lane.Write("sys/sdz/removable", "1\n");
  lane.Write("sys/sda/dev", "8:0\n");
  lane.Write("sys/sda/removable", "0\n");
  lane.Write("usb/TavelinInstall.txt", "name=Store 12\nkey=\\keys\\k.bin\noutputpath=" + lane.Path("root/Tavelin/Pos") + "\n");
  std::string fixed = "22 1 8:0 / " + lane.Path("root") + " rw - ext4 /dev/sda rw\n";
  std::string usb = fixed + "23 1 8:240 / " + lane.Path("usb") + " rw - vfat /dev/sdz rw\n";
  lane.Write("mountinfo.fixed", fixed);
  lane.Write("mountinfo.usb", usb);
  lane.Write("mountinfo", usb);
  lane.Write("actions.sh", kUsbActions, true);
  lane.ui_script = "{\"on\":\"page\",\"play\":true,\"until_file\":" + Q(lane.Path("close")) + ",\"max_ms\":25000}\n";
  ASSERT_EQ(RunInNamespace(lane, ""), 4);  // the wizard installed no engine

  auto t = lane.Transcript();
  std::vector<std::string> texts;
  for (const auto& line : Matching(t, {"\"event\":\"page_call\""})) {
    size_t a = line.find("\"argument\":");
    texts.push_back(line.substr(a));
  }
  ASSERT_FALSE(texts.empty()) << ::testing::PrintToString(t);
  EXPECT_EQ(texts[0].rfind("\"argument\":" + Q("{ \"Text\":\"Getting Ready\"}") + ",", 0), 0u) << texts[0];
  // The full picture once every finder has reported, with the positions the finders happened to get.
  std::regex full(
      R"re(\{ \\"Text\\":\\"Scanning\\", \\"DNS\\": \{ \\"Text\\": \\"Found\\", \\"Pos\\": \[ \{\\"Name\\": \\"srv1\.store\.test\\", \\"Index\\": ([0-9]), \\"Password\\": \\"\\"\} \] \}, \\"FOLDERS\\": \{ \\"Text\\": \\"Found\\", \\"Pos\\": \[ \{\\"Name\\": \\"\\", \\"Index\\": ([0-9]), \\"Path\\": \\"[^"]*/root/TavelinA/Pos\\"\} \] \}, \\"NETWORK\\": \{ \\"Text\\": \\"Monitoring Network\\" \}, \\"USB\\": \{ \\"Text\\": \\"Found\\", \\"Pos\\": \[ \{\\"Name\\": \\"Store 12\\", \\"Index\\": ([0-9])\} \] \}\})re");
  std::smatch m;
  int first_full = -1;
  std::string first_usb_index;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (std::regex_search(texts[i], m, full)) {
      first_full = static_cast<int>(i);
      first_usb_index = m[3];
      std::set<std::string> indexes = {m[1], m[2], m[3]};
      EXPECT_EQ(indexes.size(), 3u);
      break;
    }
  }
  ASSERT_GE(first_full, 0) << ::testing::PrintToString(texts);
  // Taken out: the USB group says so; put back: a new entry at a new position.
  int gone = -1;
  for (size_t i = first_full; i < texts.size() && gone < 0; ++i) {
    if (texts[i].find("\\\"USB\\\": { \\\"Text\\\": \\\"Not found<br><Small>Insert USB key if available</small>\\\" }") !=
        std::string::npos) {
      gone = static_cast<int>(i);
    }
  }
  ASSERT_GT(gone, first_full);
  std::regex back(R"re(\\"USB\\": \{ \\"Text\\": \\"Found\\", \\"Pos\\": \[ \{\\"Name\\": \\"Store 12\\", \\"Index\\": ([0-9])\} \])re");
  bool returned = false;
  for (size_t i = gone; i < texts.size(); ++i) {
    if (std::regex_search(texts[i], m, back)) {
      EXPECT_NE(m[1], first_usb_index);
      returned = true;
      break;
    }
  }
  EXPECT_TRUE(returned) << ::testing::PrintToString(texts);
  // The fixture was asked once for the service, and the "." record gave nothing.
  auto dns = lane.Lines("dns.log");
  EXPECT_EQ(Matching(dns, {"_tavelinpos._tcp.store.test 33"}).size(), 1u) << ::testing::PrintToString(dns);
  EXPECT_TRUE(Matching(texts, {"\\\"Name\\\": \\\".\\\""}).empty());
  auto steps = lane.StepLog();
  EXPECT_GE(Find(steps, {"\"step\":\"page\"", "\"folder_scan_count\":2"}), 0) << ::testing::PrintToString(steps);
}

TEST_F(WizardNamespaceTest, EmptyRootMeansNoWaitForTheFolderPass) {
  Lane lane;
  lane.Write("root/.keep", "");
  lane.Write("mountinfo", "");
  lane.Write("sys/.keep", "");
  lane.ui_script = "{\"on\":\"page\",\"close_value\":0}\n";
  ASSERT_EQ(RunInNamespace(lane, ""), 4);  // the wizard installed no engine
  auto steps = lane.StepLog();
  int page = Find(steps, {"\"step\":\"page\"", "\"folder_scan_count\":-1"});
  ASSERT_GE(page, 0) << ::testing::PrintToString(steps);
  // The wait for the folder pass ended long before its ten seconds.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(steps[page], m, std::regex("\"paused_ms\":([0-9]+)")));
  EXPECT_LT(std::stoi(m[1]), 2000);
}

}  // namespace
