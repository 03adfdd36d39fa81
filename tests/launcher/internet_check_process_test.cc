// The start-up with the real internet check, in a namespace where web.test is a TLS fixture trusted
// through a test CA (bind-mounted over the system bundle in that namespace only).
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/testing/namespaces.h"
#include "platform/testing/owned_root.h"
#include "tests/launcher/lane.h"
#include "tools/http_fixture/http_fixture_process.h"

namespace {

// Runs inside the new namespaces with the lane directory, the fixture and then the command to
// wrap. Loopback starts down in a new network namespace, so it is brought up before the fixture
// listens. The script waits up to 1200 x 0.05 s, or 60 s, for the ready file. Exit codes 90 to 93
// tell which setup step failed; otherwise the command's own code is passed on after the fixture is
// stopped.
const char* kNamespaceScript = R"sh(set -u
lane=$1; fixture=$2; shift 2
ip link set lo up || exit 90
mount --bind "$lane/bundle.crt" /etc/ssl/certs/ca-certificates.crt || exit 91
mount --bind "$lane/hosts" /etc/hosts || exit 92
python3 "$fixture" "$lane/fx.json" "$lane/fx.ready" "$lane/fx.log" & fx=$!
i=0; while [ ! -e "$lane/fx.ready" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
[ -e "$lane/fx.ready" ] || { kill $fx; wait $fx; exit 93; }
"$@"; rc=$?
kill $fx; wait $fx 2>/dev/null
exit $rc
)sh";

class InternetCheckProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string means the namespaces can be created; otherwise the test is skipped with the
    // reason, not failed.
    const std::string refused = plat::test_support::NamespaceRefusal({"--net", "--mount"});
    if (!refused.empty()) GTEST_SKIP() << "network and mount namespaces: " << refused;
  }
  // Returns -2 when the certificate or bundle cannot be made, which no test expects as an exit
  // code. Set the lane's plan before the call and end it with a newline, because more plan lines
  // are appended here.
  int Run(Lane& lane, const std::string& web_routes) {
    if (!lwtest::MakeTestCertificate(lane.dir())) return -2;
    // The test certificate is added to the system's own list, so this must follow the step that
    // creates cert.pem.
    if (!lwtest::RunShell("cat /etc/ssl/certs/ca-certificates.crt '" + lane.Path("cert.pem") + "' > '" +
                          lane.Path("bundle.crt") + "'"))
      return -2;
    lane.Write("hosts", "127.0.0.1 localhost web.test\n");
    // The routes are pasted in as the value of "web", so they must be a complete JSON object.
    lane.Write("fx.json", R"({"listeners": [{"name": "web", "host": "127.0.0.1", "port": 443, "cert": ")" +
                              lane.Path("cert.pem") + R"(", "key": ")" + lane.Path("key.pem") +
                              R"("}], "routes": {"web": )" + web_routes + "}}");
    lane.Write("ns.sh", kNamespaceScript, true);
    lane.step_plan += "real_internet=1\nweb_site_host=web.test\n";
    lane.wrapper = plat::test_support::UnshareCommand({"--net", "--mount"},
                                                      plat::test_support::ProgramAndModules(LUMOWIN_TESTHOST));
    // The order matches the script's $1 and $2; whatever follows them is the command it runs.
    lane.wrapper.insert(lane.wrapper.end(), {"/bin/sh", lane.Path("ns.sh"), lane.dir(), HTTP_FIXTURE});
    return lane.Run();
  }
};

TEST_F(InternetCheckProcessTest, RetryBoxWhileTheSiteAnswers503ThenTheWizard) {
  Lane lane;
  // The fixture's single 503 covers the first request. Retry then brings a second check that
  // passes, so two internet steps and two transcript entries are expected.
  lane.step_plan = "folder_scan_count=1\nfolder_scan_after_ms=0\n";
  lane.ui_script = "{\"on\":\"messagebox\",\"expect_flags\":\"0x5\",\"answer\":\"IDRETRY\"}\n"
                   "{\"on\":\"page\",\"close_value\":0}\n";
  // The wizard closes with nothing installed: no engine.
  ASSERT_EQ(Run(lane, R"({"/default.htm": {"statuses": [503], "body": "ok"}})"), 4);
  auto transcript = lane.Transcript();
  ASSERT_EQ(transcript.size(), 2u) << ::testing::PrintToString(transcript);
  EXPECT_NE(transcript[0].find("The server responded with HTTP status 503"), std::string::npos) << transcript[0];
  EXPECT_NE(transcript[1].find("https://web.test/support/SorvelInstall/InstallMain2.htm"), std::string::npos)
      << transcript[1];
  EXPECT_EQ(Matching(lane.StepLog(), {"\"step\":\"internet\""}).size(), 2u);
  // The fixture's own log shows that the check really reached the server.
  EXPECT_NE(lwtest::ReadWholeFile(lane.Path("fx.log")).find("Sorvel Install Check ("), std::string::npos);
}

TEST_F(InternetCheckProcessTest, UntrustedEngineWithTheSiteUpOpensTheWarningPage) {
  Lane lane;
  lane.PutEngine("full");
  // The engine is present but fails verification, and the site answers at once, so the warning
  // page is the only thing shown. Closing it with 1 ends the run with 0.
  lane.step_plan = "untrusted=lumo.dll\n";
  lane.ui_script = "{\"on\":\"page\",\"close_value\":1}\n";
  ASSERT_EQ(Run(lane, R"({"/default.htm": {"body": "ok"}})"), 0);
  auto transcript = lane.Transcript();
  ASSERT_EQ(transcript.size(), 1u) << ::testing::PrintToString(transcript);
  EXPECT_NE(transcript[0].find("CodeNotSigned.htm#0,1"), std::string::npos) << transcript[0];
}

}  // namespace
