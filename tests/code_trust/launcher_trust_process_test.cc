// The launcher with its real signature check: which engines start silently, which lead to the warning,
// and that a refused engine is never loaded. Runs a copy of the launcher test host in a temporary lane
// folder, with lumowin.conf beside it naming a root minted for this run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/code_trust/test_pki.h"
#include "tests/launcher/clean_child.h"

namespace fs = std::filesystem;
using lwtest::TestPki;

namespace {

const char kWarning[] =
    "The program lumo.dll is not signed by Tavelin and may have been tampered with.\\n\\nHowever, this "
    "program is unable to access the Internet at the moment, so this may cause the problem.\\n\\nIf you "
    "trust the file and wish to continue press Yes.\\nWARNING, you are currently running with Administrator "
    "rights so there is an increased level of risk\\n\\nOtherwise contact your internal IT/Network support "
    "team.\\nTavelin support will be unable to assist as this relates to your store network";

class TrustLane {
 public:
  TrustLane() {
    std::string tmpl = (fs::temp_directory_path() / "lw_trust_lane.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::copy_file(LUMOWIN_TESTHOST, Path("lumowin"));
    TestPki::WriteFile(Path("root.pem"), TestPki::Get().root.certPem);
    TestPki::WriteFile(Path("lumowin.conf"), "EngineTrustRoot=root.pem\nEngineSignerName=Tavelin Ltd\n");
  }
  ~TrustLane() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  // The sample engine under `rel`, signed by `leaf` (unsigned when null).
  void PutEngine(const std::string& rel, const plat::MintedCert* leaf) const {
    std::string bytes = TestPki::ReadFile(std::string(SAMPLE_ENGINE_DIR) + "/sample_engine_full.so");
    ASSERT_FALSE(bytes.empty());
    if (leaf) {
      TestPki::WriteSigned(Path(rel), bytes, *leaf);
    } else {
      TestPki::WriteFile(Path(rel), bytes);
    }
  }

  // Runs the launcher copy with the scripted answers; its exit code, or -1.
  int Run(const std::string& script, const std::vector<std::string>& args = {}) {
    TestPki::WriteFile(Path(".ui.script"), script);
    TestPki::WriteFile(Path(".engine.plan"), "");
    std::vector<std::string> env = {"LUMO_UI=script:" + Path(".ui.script"), "LUMO_UI_TRANSCRIPT=" + Path(".transcript"),
                                    "SAMPLE_ENGINE_PLAN=" + Path(".engine.plan"),
                                    "SAMPLE_ENGINE_LOG=" + Path(".engine.log"), "PATH=/usr/bin:/bin"};
    lwtest::PassSanitizerOptions(&env);
    std::vector<std::string> argv = {Path("lumowin")};
    argv.insert(argv.end(), args.begin(), args.end());
    return lwtest::RunCleanChild(dir_, argv[0], argv, env, std::chrono::seconds(60));
  }

  std::string Transcript() const { return TestPki::ReadFile(Path(".transcript")); }
  bool EngineLoaded() const { return TestPki::ReadFile(Path(".engine.log")).find("\"ev\":\"load\"") != std::string::npos; }

 private:
  std::string dir_;
};

const std::string kYes = "{\"on\":\"messagebox\",\"expect_flags\":\"0x114\",\"answer\":\"IDYES\"}\n";
const std::string kNo = "{\"on\":\"messagebox\",\"expect_flags\":\"0x114\",\"answer\":\"IDNO\"}\n";

TEST(LauncherTrustTest, EngineOfTheMakerStartsWithoutAnyPrompt) {
  TrustLane lane;
  lane.PutEngine("lumo.dll", &TestPki::Get().good);
  ASSERT_EQ(lane.Run(""), 0);
  EXPECT_EQ(lane.Transcript(), "");
  EXPECT_TRUE(lane.EngineLoaded());
}

TEST(LauncherTrustTest, UntrustedEngineWarnsAndNoNeverLoadsIt) {
  struct Row {
    const char* name;
    const plat::MintedCert* leaf;
  } rows[] = {{"unsigned", nullptr},
              {"other company", &TestPki::Get().otherCompany},
              {"foreign root", &TestPki::Get().foreignLeaf}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    lane.PutEngine("lumo.dll", r.leaf);
    TestPki::WriteFile(lane.Path("notes.txt_new"), "update");
    EXPECT_NE(lane.Run(kNo), -1);
    std::string t = lane.Transcript();
    EXPECT_NE(t.find(std::string("\"text\":\"") + kWarning + "\""), std::string::npos) << t;
    EXPECT_EQ(t.find("unexpected"), std::string::npos) << t;
    EXPECT_FALSE(lane.EngineLoaded());
    EXPECT_TRUE(fs::exists(lane.Path("notes.txt_new")));  // No ends the start before the updates
  }
}

TEST(LauncherTrustTest, UntrustedEngineLoadsAfterYes) {
  TrustLane lane;
  lane.PutEngine("lumo.dll", nullptr);
  EXPECT_EQ(lane.Run(kYes), 0);
  EXPECT_EQ(lane.Transcript().find("unexpected"), std::string::npos) << lane.Transcript();
  EXPECT_TRUE(lane.EngineLoaded());
}

TEST(LauncherTrustTest, UnsignedUpdateOfASignedEngineIsCaughtBeforeLoading) {
  for (bool withArguments : {false, true}) {
    SCOPED_TRACE(withArguments ? "with arguments" : "without arguments");
    TrustLane lane;
    lane.PutEngine("lumo.dll", &TestPki::Get().good);
    lane.PutEngine("lumo.dll_new", nullptr);
    EXPECT_NE(lane.Run(kNo, withArguments ? std::vector<std::string>{"-lane"} : std::vector<std::string>{}), -1);
    std::string t = lane.Transcript();
    EXPECT_NE(t.find("\"messagebox\""), std::string::npos) << t;
    EXPECT_EQ(t.find("unexpected"), std::string::npos) << t;
    EXPECT_FALSE(lane.EngineLoaded());
  }
}

TEST(LauncherTrustTest, SignedUpdateOfASignedEngineLoadsSilently) {
  TrustLane lane;
  lane.PutEngine("lumo.dll", &TestPki::Get().good);
  lane.PutEngine("lumo.dll_new", &TestPki::Get().orgOnly);  // same signer name, another certificate
  ASSERT_EQ(lane.Run(""), 0);
  EXPECT_EQ(lane.Transcript(), "");
  EXPECT_TRUE(lane.EngineLoaded());
  EXPECT_FALSE(fs::exists(lane.Path("lumo.dll_new")));
}

TEST(LauncherTrustTest, UnsignedLibraryNamedByTheControlFileWarns) {
  TrustLane lane;
  lane.PutEngine("lumo.dll", &TestPki::Get().good);
  lane.PutEngine("extra.dll", nullptr);
  TestPki::WriteFile(lane.Path("lumo.ctl"), "virtual:dll=extra.dll\n");
  EXPECT_NE(lane.Run(kNo, {"-lane"}), -1);
  std::string t = lane.Transcript();
  EXPECT_NE(t.find("\"messagebox\""), std::string::npos) << t;
  EXPECT_EQ(t.find("unexpected"), std::string::npos) << t;
  EXPECT_FALSE(lane.EngineLoaded());
}

}  // namespace
