// The launcher with its real signature check: which engines start silently, which lead to the warning,
// and that a refused engine is never loaded. Runs a copy of the launcher test host in a temporary lane
// folder; the machine's roots (a root minted for this run) and distrust list stand in a folder beside
// the lane, handed to the test host by its test-only switch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "platform/folder_writer.h"
#include "tests/code_trust/test_pki.h"
#include "tests/launcher/clean_child.h"
#include "platform/testing/fix_commands.h"

namespace fs = std::filesystem;
using lwtest::TestPki;

namespace {

const char kWarning[] =
    "The program lumo.dll is not signed by Tavelin and may have been tampered with.\\n\\nHowever, this "
    "program is unable to access the Internet at the moment, so this may cause the problem.\\n\\nIf you "
    "trust the file and wish to continue press Yes.\\nWARNING, you are currently running with Administrator "
    "rights so there is an increased level of risk\\n\\nOtherwise contact your internal IT/Network support "
    "team.\\nTavelin support will be unable to assist as this relates to your store network";

// The web site is a closed local port: the internet check fails at once and never leaves the machine.
const char kLaneSettings[] = "EngineSignerName=Tavelin Ltd\nWebSiteHost=127.0.0.1\n";

class TrustLane {
 public:
  TrustLane() {
    std::string tmpl = (fs::temp_directory_path() / "lw_trust_lane.XXXXXX").string();
    base_ = mkdtemp(tmpl.data());
    dir_ = base_ + "/lane";
    fs::create_directory(dir_);
    fs::create_directory(base_ + "/machine");
    fs::copy_file(LUMOWIN_TESTHOST, Path("lumowin"));
    WriteMachine("roots.pem", TestPki::Get().root.certPem);
    TestPki::WriteFile(Path("lumowin.conf"), kLaneSettings);
  }
  ~TrustLane() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  // The machine's trust folder, outside the lane: "roots.pem" and "distrust.txt".
  std::string MachinePath(const std::string& name) const { return base_ + "/machine/" + name; }
  void WriteMachine(const std::string& name, const std::string& text) const {
    TestPki::WriteFile(MachinePath(name), text);
    ::chmod(MachinePath(name).c_str(), 0644);
  }
  const std::string& base() const { return base_; }

  // The sample engine under `rel`, signed by `leaf` (unsigned when null).
  void PutEngine(const std::string& rel, const plat::MintedCert* leaf) const {
    std::string bytes = TestPki::ReadFile(std::string(SAMPLE_ENGINE_DIR) + "/sample_engine_full.so");
    ASSERT_FALSE(bytes.empty());
    fs::create_directories(fs::path(Path(rel)).parent_path());
    if (leaf) {
      TestPki::WriteSigned(Path(rel), bytes, *leaf);
    } else {
      TestPki::WriteFile(Path(rel), bytes);
    }
  }

  // The build's own module `name` (beside the test host), beside the launcher copy, signed by `leaf`.
  void PutOwnModule(const std::string& name, const plat::MintedCert& leaf) const {
    std::string bytes = TestPki::ReadFile((fs::path(LUMOWIN_TESTHOST).parent_path() / name).string());
    ASSERT_FALSE(bytes.empty());
    TestPki::WriteSigned(Path(name), bytes, leaf);
  }

  // A foreign library (its constructor records that it ran) under `rel`, signed by `leaf` when given.
  void PutHostile(const std::string& rel, const plat::MintedCert* leaf, const std::string& chain = {}) const {
    std::string bytes = TestPki::ReadFile(std::string(SAMPLE_ENGINE_DIR) + "/sample_engine_hostile.so");
    ASSERT_FALSE(bytes.empty());
    fs::create_directories(fs::path(Path(rel)).parent_path());
    if (leaf) {
      TestPki::WriteSigned(Path(rel), bytes, *leaf, chain);
    } else {
      TestPki::WriteFile(Path(rel), bytes);
    }
  }
  void Write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    TestPki::WriteFile(Path(rel), text);
  }

  // Runs the launcher copy with the scripted answers; its exit code, or -1.
  int Run(const std::string& script, const std::vector<std::string>& args = {},
          const std::vector<std::string>& extraEnv = {}) {
    TestPki::WriteFile(Path(".ui.script"), script);
    TestPki::WriteFile(Path(".engine.plan"), "");
    std::vector<std::string> env = {"LUMO_UI=script:" + Path(".ui.script"), "LUMO_UI_TRANSCRIPT=" + Path(".transcript"),
                                    "SAMPLE_ENGINE_PLAN=" + Path(".engine.plan"),
                                    "SAMPLE_ENGINE_LOG=" + Path(".engine.log"), "PATH=/usr/bin:/bin",
                                    "LUMO_TEST_TRUST_ROOTS=" + MachinePath("roots.pem"),
                                    "LUMO_TEST_DISTRUST=" + MachinePath("distrust.txt"),
                                    "LUMO_TEST_SIGNER_NAME=" + MachinePath("signer_name.txt")};
    // An extra entry replaces one of the same name.
    for (const std::string& extra : extraEnv) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                env.end());
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    lwtest::PassSanitizerOptions(&env);
    std::vector<std::string> argv = {Path("lumowin")};
    if (capture_stdout) {
      // The verdict lines of the signature checks go to standard output, the reasons to standard error.
      argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > " + Path(".stdout") + " 2> " + Path(".stderr"), Path("lumowin")};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return lwtest::RunCleanChild(cwd.empty() ? dir_ : cwd, argv[0], argv, env, std::chrono::seconds(60));
  }

  bool capture_stdout = false;
  std::vector<std::string> prefix;  // a command the launcher runs under (its absolute path first)
  std::string cwd;  // the folder the launcher starts in; empty: the lane
  std::string Stdout() const { return TestPki::ReadFile(Path(".stdout")); }
  std::string Stderr() const { return TestPki::ReadFile(Path(".stderr")); }

  std::string Transcript() const { return TestPki::ReadFile(Path(".transcript")); }
  bool EngineLoaded() const { return TestPki::ReadFile(Path(".engine.log")).find("\"ev\":\"load\"") != std::string::npos; }
  bool HostileRan() const {
    return TestPki::ReadFile(Path(".engine.log")).find("hostile_code_ran") != std::string::npos;
  }
  bool Exists(const std::string& rel) const {
    struct stat sb {};
    return ::lstat(Path(rel).c_str(), &sb) == 0;
  }

 private:
  std::string base_;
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
    std::string chain;
  } rows[] = {{"unsigned", nullptr, ""},
              {"other company", &TestPki::Get().otherCompany, ""},
              {"foreign root", &TestPki::Get().foreignLeaf, ""},
              // A CA of the maker's root limited to server authentication cannot issue a signer of code.
              {"server-auth intermediate", &TestPki::Get().viaServerAuthCa, TestPki::Get().serverAuthCa.certPem}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    lane.PutHostile("lumo.dll", r.leaf, r.chain);
    TestPki::WriteFile(lane.Path("notes.txt_new"), "update");
    EXPECT_NE(lane.Run(kNo), -1);
    std::string t = lane.Transcript();
    // The internet check's reason follows the warning.
    EXPECT_NE(t.find(std::string("\"text\":\"") + kWarning + "\\n\\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("unexpected"), std::string::npos) << t;
    EXPECT_FALSE(lane.EngineLoaded());
    EXPECT_FALSE(lane.HostileRan());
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

// Whoever can drop files into the lane must not be able to change what decides trust, nor replace
// trusted code with code of their own: every drop below leaves the maker's engine to start silently.
TEST(LauncherTrustTest, DroppedUpdatesNeverChangeTrustNorReplaceTrustedCode) {
  const TestPki& pki = TestPki::Get();
  struct Row {
    const char* name;
    std::function<void(TrustLane&)> drop;
    std::function<void(const TrustLane&)> check;
  } rows[] = {
      {"a root in the lane, named by the settings, and an engine signed under it",
       [&](TrustLane& l) {
         l.Write("lumowin.conf", std::string(kLaneSettings) + "EngineTrustRoot=evil.pem\n");
         l.Write("evil.pem", pki.foreignRoot.certPem);
         l.Write("lumowin_trust.pem", pki.foreignRoot.certPem);
         l.PutHostile("lumo.dll_new", &pki.foreignLeaf);
       },
       [&](const TrustLane& l) { EXPECT_TRUE(l.Exists("lumo.dll_new.untrusted")); }},
      {"settings naming a new root",
       [&](TrustLane& l) {
         l.Write("lumowin.conf_new", "EngineTrustRoot=evil.pem\nEngineSignerName=Tavelin Ltd\n");
         l.Write("evil.pem", pki.foreignRoot.certPem);
         l.PutHostile("lumo.dll_new", &pki.foreignLeaf);
       },
       [&](const TrustLane& l) {
         EXPECT_EQ(TestPki::ReadFile(l.Path("lumowin.conf")), kLaneSettings);
         EXPECT_TRUE(l.Exists("lumowin.conf_new.refused"));
       }},
      {"a root beside the launcher, with the settings deleted",
       [&](TrustLane& l) {
         l.Write("lumowin_trust.pem_new", pki.foreignRoot.certPem);
         l.Write("upgradepost.ctl", "delete lumowin.conf\n");
         l.PutHostile("lumo.dll_new", &pki.foreignLeaf);
       },
       [&](const TrustLane& l) {
         EXPECT_TRUE(l.Exists("lumowin.conf"));
         EXPECT_TRUE(l.Exists("lumo.dll_new.untrusted"));
       }},
      {"the launcher itself",
       [&](TrustLane& l) { l.PutHostile("lumowin_new", nullptr); },
       [&](const TrustLane& l) {
         EXPECT_EQ(fs::file_size(l.Path("lumowin")), fs::file_size(LUMOWIN_TESTHOST));
         EXPECT_TRUE(l.Exists("lumowin_new.untrusted"));
       }},
      {"the launcher's own modules",
       [&](TrustLane& l) {
         l.PutHostile("lumowin_gui.so_new", nullptr);
         l.PutHostile("lumowin_http.so_new", nullptr);
       },
       [&](const TrustLane& l) {
         for (const char* module : {"lumowin_gui.so", "lumowin_http.so"}) {
           EXPECT_FALSE(l.Exists(module));
           EXPECT_TRUE(l.Exists(std::string(module) + "_new.untrusted"));
         }
       }},
      {"an unsigned engine",
       [&](TrustLane& l) { l.PutHostile("lumo.dll_new", nullptr); },
       [&](const TrustLane& l) {
         EXPECT_TRUE(l.Exists("lumo.dll_new.untrusted"));
         EXPECT_FALSE(l.Exists("lumo.dll_new"));
       }},
      {"auto-update of a root and the engine",
       [&](TrustLane& l) {
         l.Write("autoupdate/sorvelauto.ctl", "");
         l.Write("autoupdate/lumowin_trust.pem", pki.foreignRoot.certPem);
         l.PutHostile("autoupdate/lumo.dll", &pki.foreignLeaf);
       },
       [&](const TrustLane& l) { EXPECT_TRUE(l.Exists("autoupdate/lumo.dll.untrusted")); }},
      {"command file copying over the machine's roots and moving over the engine",
       [&](TrustLane& l) {
         l.Write("evil.pem", pki.foreignRoot.certPem);
         l.PutHostile("hostile.so", &pki.foreignLeaf);
         l.Write("upgradepost.ctl", "copy evil.pem\nto " + l.MachinePath("roots.pem") + "\ncopy evil.pem\nto ../machine/roots.pem\n"
                                    "move hostile.so\nto lumo.dll\n");
       },
       [&](const TrustLane& l) {
         EXPECT_EQ(TestPki::ReadFile(l.MachinePath("roots.pem")), pki.root.certPem);
         EXPECT_TRUE(l.Exists("hostile.so"));
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    lane.PutEngine("lumo.dll", &pki.good);
    std::string engine = TestPki::ReadFile(lane.Path("lumo.dll"));
    r.drop(lane);
    // Twice: a drop that was set aside is not tried again and never leads to a prompt.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ASSERT_EQ(lane.Run(""), 0);
      EXPECT_EQ(lane.Transcript(), "");
      EXPECT_TRUE(lane.EngineLoaded());
      EXPECT_FALSE(lane.HostileRan());
      EXPECT_TRUE(TestPki::ReadFile(lane.Path("lumo.dll")) == engine);
      r.check(lane);
    }
  }
}

// The folder of a checked engine is exchanged for one with a foreign library between the check and
// the load, as whoever may write the lane folder could race it: the checked file is what is loaded.
TEST(LauncherTrustTest, FolderExchangedBetweenCheckAndLoadLoadsTheCheckedFile) {
  TrustLane lane;
  lane.PutEngine("eng/lumo.dll", &TestPki::Get().good);
  lane.PutHostile("evil/lumo.dll", nullptr);
  std::string checked = TestPki::ReadFile(lane.Path("eng/lumo.dll"));
  lane.Write("lumo.ctl", "virtual:dll=eng/lumo.dll\n");
  ASSERT_EQ(lane.Run("", {"-lane"}, {"LUMO_TEST_EXCHANGE_BEFORE_LOAD=eng:evil"}), 0);
  EXPECT_TRUE(TestPki::ReadFile(lane.Path("evil/lumo.dll")) == checked);  // the exchange did happen
  EXPECT_EQ(lane.Transcript(), "");
  EXPECT_TRUE(lane.EngineLoaded());
  EXPECT_FALSE(lane.HostileRan());
}

TEST(LauncherTrustTest, EngineInAFolderOthersCanWriteIsNotLoaded) {
  TrustLane lane;
  lane.PutHostile("shared/lumo.dll", &TestPki::Get().good);  // signed, but anyone could exchange it
  ASSERT_EQ(::chmod(lane.Path("shared").c_str(), 0777), 0);
  lane.Write("lumo.ctl", "virtual:dll=shared/lumo.dll\n");
  EXPECT_NE(lane.Run("", {"-lane"}), -1);
  EXPECT_FALSE(lane.HostileRan());
  EXPECT_FALSE(lane.EngineLoaded());
}

// A link in the lane decides which file is loaded, however sound that file and its folders are: one
// that another user (uid 65534) made in a lane others may write, pointing at the maker's signed engine
// (or a signed module) elsewhere, is not followed; one root made in its own lane still is. An engine
// name refused so is not the user's to accept: the start ends at the search with the reason and no
// engine's status, without the warning (an unsigned engine behind the link) or any other box.
TEST(LauncherTrustTest, CodeIsReachedOnlyThroughLinksNobodyElseCouldHaveMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
  const plat::MintedCert* const maker = &TestPki::Get().good;
  struct Row {
    const char* name;
    const char* linked;             // "lumo.dll" or the module "lumowin_http.so"
    const plat::MintedCert* leaf;   // the linked engine's signer, null: unsigned
    mode_t lane_mode;
    uid_t link_owner;
    bool loaded;
  } rows[] = {
      {"the engine, linked by another user in a sticky lane open to all", "lumo.dll", maker, 01777, 65534, false},
      {"the engine, linked by another user in a lane open to all", "lumo.dll", maker, 0777, 65534, false},
      {"an unsigned engine, linked by another user in a sticky lane open to all", "lumo.dll", nullptr, 01777, 65534,
       false},
      {"an unsigned engine, linked by another user in a lane open to all", "lumo.dll", nullptr, 0777, 65534, false},
      {"the engine, linked by root in its own lane", "lumo.dll", maker, 0755, 0, true},
      {"a module, linked by another user in a sticky lane open to all", "lumowin_http.so", maker, 01777, 65534, false},
      {"a module, linked by root in its own lane", "lumowin_http.so", maker, 0755, 0, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    lane.capture_stdout = true;
    const bool engine = std::string(r.linked) == "lumo.dll";
    if (engine) {
      lane.PutEngine("../maker/lumo.dll", r.leaf);
    } else {
      // An unsigned engine leads to the warning, whose internet check loads the HTTP module.
      lane.PutEngine("lumo.dll", nullptr);
      lane.PutHostile("../maker/lumowin_http.so", r.leaf);
    }
    fs::create_symlink(std::string("../maker/") + r.linked, lane.Path(r.linked));
    ASSERT_EQ(::lchown(lane.Path(r.linked).c_str(), r.link_owner, r.link_owner), 0);
    ASSERT_EQ(::chmod(lane.base().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(lane.Path("").c_str(), r.lane_mode), 0);
    const int status = lane.Run(engine ? "" : kNo);
    ASSERT_EQ(::chmod(lane.Path("").c_str(), 0700), 0);
    const std::string t = lane.Transcript();
    EXPECT_EQ(t.find("unexpected"), std::string::npos) << t;
    if (!engine) {
      EXPECT_NE(status, -1);
      EXPECT_EQ(lane.HostileRan(), r.loaded) << lane.Stderr();
      continue;
    }
    EXPECT_EQ(lane.EngineLoaded(), r.loaded) << lane.Stderr();
    EXPECT_EQ(t, "");  // neither the warning nor the error dialog
    EXPECT_EQ(status, r.loaded ? 0 : 4) << lane.Stderr();  // 4: no engine was loaded
    if (!r.loaded) {
      EXPECT_NE(lane.Stderr().find("lumowin: " + lane.Path("lumo.dll") + " was neither checked nor loaded, and the "
                                   "start ends: the link " + lane.Path(r.linked) +
                                   " is not followed: it belongs to another user, " + plat::OwnerText(65534) +
                                   "; code is reached only through links of root or of this program's user (remove "
                                   "it (rm " + lane.Path(r.linked) + ") and put the file itself there)"),
                std::string::npos)
          << lane.Stderr();
      // Nothing behind the link was read: its signature was never judged.
      EXPECT_EQ(lane.Stdout().find("signature"), std::string::npos) << lane.Stdout();
    }
  }
}

// The engine the start-up judges is the one the load takes: the launcher's folder first. Started from a
// folder (another user's, when the test runs as root) that holds a foreign, unsigned lumo.dll, a lane
// whose launcher folder holds the maker's engine starts it without any question; the foreign file is
// neither judged nor run.
TEST(LauncherTrustTest, TheStartJudgesTheEngineTheLoadTakes) {
  TrustLane lane;
  lane.capture_stdout = true;
  lane.PutEngine("lumo.dll", &TestPki::Get().good);
  lane.PutHostile("../elsewhere/lumo.dll", nullptr);
  ASSERT_EQ(::chmod(lane.base().c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((lane.base() + "/elsewhere").c_str(), 65534, 65534), 0);
  }
  lane.cwd = lane.base() + "/elsewhere";
  EXPECT_EQ(lane.Run(""), 0) << lane.Stderr();
  EXPECT_EQ(lane.Transcript(), "");
  EXPECT_TRUE(lane.EngineLoaded()) << lane.Stderr();
  EXPECT_FALSE(lane.HostileRan());
  EXPECT_EQ(lane.Stdout().find(lane.base() + "/elsewhere/lumo.dll"), std::string::npos) << lane.Stdout();
}

// An engine name the load would refuse for its owner or its way ends the start, with exit status 4 and
// the reason, whose file, link or folder it is and what to do: at the search, or at the load when an
// argument skips the search (an unsigned lite.dll beside it is then never reached); never the question
// about an unsigned file, never the install wizard (as for an engine that is truly missing).
TEST(LauncherTrustTest, AnEngineRefusedForItsWayIsNeverTheUsersToAccept) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    std::function<void(TrustLane&)> make;
    std::vector<std::string> says;  // with {} for the lane's base folder
    bool needs_root = false;
  } rows[] = {
      {"our link into a folder of another user holding an unsigned engine",
       [](TrustLane& l) {
         l.PutEngine("../theirs/lumo.dll", nullptr);
         ASSERT_EQ(::chown((l.base() + "/theirs").c_str(), 65534, 65534), 0);
         fs::create_symlink("../theirs/lumo.dll", l.Path("lumo.dll"));
       },
       {"folder {}/theirs belongs to another user, " + plat::OwnerText(65534), "(chown root {}/theirs)",
        "(rm {}/lane/lumo.dll)"},
       true},
      {"our link through /proc to an unsigned engine",
       [](TrustLane& l) {
         l.PutEngine("../maker/lumo.dll", nullptr);
         fs::create_symlink("/proc/self/root" + l.base() + "/maker/lumo.dll", l.Path("lumo.dll"));
       },
       {"the link {}/lane/lumo.dll is not followed: it leads through /proc", "(remove it (rm {}/lane/lumo.dll) and put "
                                                                              "the file itself there)"}},
      {"41 links of ours to the maker's engine",
       [](TrustLane& l) {
         l.PutEngine("../maker/lumo.dll", &TestPki::Get().good);
         fs::create_symlink("../maker/lumo.dll", l.Path("l40"));
         for (int i = 39; i >= 1; --i) fs::create_symlink("l" + std::to_string(i + 1), l.Path("l" + std::to_string(i)));
         fs::create_symlink("l1", l.Path("lumo.dll"));
       },
       {"{}/lane/lumo.dll leads through too many links"}},
      // Only the maker's file put in its place ends this: giving the file to root would trust whatever
      // its owner chose to put there.
      {"an engine of another user, signed by the maker",
       [](TrustLane& l) {
         l.PutHostile("lumo.dll", &TestPki::Get().good);
         ASSERT_EQ(::chown(l.Path("lumo.dll").c_str(), 65534, 65534), 0);
       },
       {"{}/lane/lumo.dll belongs to another user, " + plat::OwnerText(65534),
        "remove it (rm {}/lane/lumo.dll) and install the maker's file afresh in {}/lane"},
       true},
  };
  for (const Row& r : rows) {
    if (r.needs_root && !root) continue;  // only root can give a file or folder away
    for (const bool argument : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (argument ? ", with an argument" : ""));
      TrustLane lane;
      lane.capture_stdout = true;
      ASSERT_EQ(::chmod(lane.base().c_str(), 0755), 0);
      r.make(lane);
      lane.PutHostile("lite.dll", nullptr);
      EXPECT_EQ(lane.Run("", argument ? std::vector<std::string>{"go"} : std::vector<std::string>{}), 4)
          << lane.Stderr();
      EXPECT_EQ(lane.Transcript(), "");  // neither the warning nor the wizard
      EXPECT_FALSE(lane.EngineLoaded());
      EXPECT_FALSE(lane.HostileRan());
      const std::string err = lane.Stderr();
      EXPECT_NE(err.find("lumowin: " + lane.Path("lumo.dll") + " was neither checked nor loaded, and the start ends: "),
                std::string::npos)
          << err;
      for (std::string said : r.says) {
        for (size_t at; (at = said.find("{}")) != std::string::npos;) said.replace(at, 2, lane.base());
        EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err;
      }
      EXPECT_EQ(err.find("chown root " + lane.Path("lumo.dll")), std::string::npos) << err;
      EXPECT_EQ(err.find("install wizard"), std::string::npos) << err;
      EXPECT_EQ(lane.Stdout().find("signature"), std::string::npos) << lane.Stdout();
    }
  }
}

// Another user (uid 65534) left an engine where the launcher looks, or could have exchanged the one
// there: an older build of the maker's, signed, or a file of theirs. Whoever looks after the machine
// does exactly what each refusal says, step by step: nothing they left runs nor is asked about on the
// way, and at the end the maker's engine, installed afresh where the messages say, starts silently.
TEST(LauncherTrustTest, FollowingEveryEngineRefusalNeverRunsWhatAnotherUserLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  struct Row {
    const char* name;
    const plat::MintedCert* leaf;  // the left file's signer, null: unsigned
    std::function<void(TrustLane&)> spoil;
  } rows[] = {
      {"a signed engine of theirs", &TestPki::Get().good,
       [](TrustLane& l) { ASSERT_EQ(::chown(l.Path("lumo.dll").c_str(), 65534, 65534), 0); }},
      {"an unsigned engine of theirs", nullptr,
       [](TrustLane& l) { ASSERT_EQ(::chown(l.Path("lumo.dll").c_str(), 65534, 65534), 0); }},
      {"a signed engine its group may write", &TestPki::Get().good,
       [](TrustLane& l) { ASSERT_EQ(::chmod(l.Path("lumo.dll").c_str(), 0664), 0); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    lane.capture_stdout = true;
    ASSERT_EQ(::chmod(lane.base().c_str(), 0755), 0);
    lane.PutHostile("lumo.dll", r.leaf);
    r.spoil(lane);
    int status = -1;
    for (int step = 0; step < 6; ++step) {
      status = lane.Run("");
      EXPECT_EQ(lane.Transcript(), "") << "step " << step;  // no question about the file, no dialog
      EXPECT_FALSE(lane.HostileRan()) << "step " << step;
      if (status != 4) break;
      const std::string said = lane.Stderr();
      std::vector<std::string> removed;
      const bool acted = plat::test_support::FollowFixCommands(said, &removed);
      if (said.find("install the maker's file afresh") != std::string::npos) {
        for (const std::string& path : removed) {
          if (path == lane.Path("lumo.dll")) lane.PutEngine("lumo.dll", &TestPki::Get().good);
        }
      }
      ASSERT_TRUE(acted) << "a refusal with no way out: " << said;
    }
    EXPECT_EQ(status, 0) << lane.Stderr();
    EXPECT_TRUE(lane.EngineLoaded());
    EXPECT_FALSE(lane.HostileRan());
  }
}

// Where a user looks: the line naming the engine that failed its check, with the reason, is on standard
// error with the start's other errors; a lumowin.conf that is refused is said there once at the start,
// whether an engine is then found (and needs no setting) or not.
TEST(LauncherTrustTest, RefusalsAreSaidOnStandardErrorAtTheStart) {
  {
    TrustLane lane;
    lane.capture_stdout = true;
    lane.PutEngine("lumo.dll", nullptr);
    EXPECT_EQ(lane.Run(kNo), 2);
    EXPECT_NE(lane.Stderr().find("lumowin: " + lane.Path("lumo.dll") + " is not the maker's code: it is not signed"),
              std::string::npos)
        << lane.Stderr();
    EXPECT_EQ(lane.Stdout().find("lumowin: "), std::string::npos) << lane.Stdout();
  }
  // Root reads whatever the modes say: a launcher that must not is run without those rights.
  const std::vector<std::string> as_user =
      ::geteuid() == 0
          ? std::vector<std::string>{"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner"}
          : std::vector<std::string>{};
  const std::string me = plat::OwnerText(::geteuid());
  struct Row {
    const char* name;
    bool engine;
    std::function<void(TrustLane&)> spoil;
    std::string says;  // with {} for the lane
    std::vector<std::string> prefix = {};
  } rows[] = {
      {"settings nobody may read (mode 0000), the maker's engine found", true,
       [](TrustLane& l) { ASSERT_EQ(::chmod(l.Path("lumowin.conf").c_str(), 0), 0); },
       "{}/lumowin.conf cannot be read by this program's user, " + me + " (mode 0000), owner " + me +
           "; make it readable by its owner (chmod u+r {}/lumowin.conf)",
       as_user},
      {"settings its group may write, the maker's engine found", true,
       [](TrustLane& l) { ASSERT_EQ(::chmod(l.Path("lumowin.conf").c_str(), 0664), 0); },
       "{}/lumowin.conf can be written by other users (mode 0664); once what it says is checked, make it writable "
       "by its owner only (chmod g-w {}/lumowin.conf)"},
      {"a folder at the settings' name, no engine", false,
       [](TrustLane& l) {
         fs::remove(l.Path("lumowin.conf"));
         fs::create_directory(l.Path("lumowin.conf"));
       },
       "{}/lumowin.conf is a folder of " + plat::OwnerText(::geteuid()) + ", not a regular file; remove it (rm -r "
       "{}/lumowin.conf)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    lane.capture_stdout = true;
    if (r.engine) lane.PutEngine("lumo.dll", &TestPki::Get().good);
    r.spoil(lane);
    lane.prefix = r.prefix;
    // Without an engine, an argument skips the wizard (whose web site the compiled defaults name).
    EXPECT_EQ(lane.Run("", r.engine ? std::vector<std::string>{} : std::vector<std::string>{"go"}), r.engine ? 0 : 4);
    const std::string err = lane.Stderr();
    std::string says = r.says, dir = lane.Path("");
    dir.pop_back();  // no trailing '/'
    for (size_t at; (at = says.find("{}")) != std::string::npos;) says.replace(at, 2, dir);
    const size_t first = err.find("lumowin: settings not read, compiled defaults apply: ");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("settings not read", first + 20), std::string::npos) << "said once\n" << err;
    EXPECT_NE(err.find(says), std::string::npos) << says << "\n" << err;
  }
}

// The launcher's own modules load from its folder only when nobody else could change them, signed by
// the maker or not: the HTTP module, needed by the internet check behind the warning, is a library
// whose constructor records that it ran, signed by the maker.
TEST(LauncherTrustTest, OwnModuleOthersCouldChangeIsNotLoaded) {
  struct Row {
    const char* name;
    mode_t file_mode;
    mode_t folder_mode;
    bool loaded;
  } rows[] = {{"changeable by its owner only", 0644, 0700, true},
              {"writable by its group", 0664, 0700, false},
              {"in a folder anyone can write", 0644, 0777, false},
              {"in a sticky folder anyone can write", 0644, 01777, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    // No engine: the install road's internet check loads the module (an engine in a folder others may
    // write would end the start at the search).
    lane.PutHostile("lumowin_http.so", &TestPki::Get().good);
    ASSERT_EQ(::chmod(lane.Path("lumowin_http.so").c_str(), r.file_mode), 0);
    ASSERT_EQ(::chmod(lane.Path("").c_str(), r.folder_mode), 0);
    EXPECT_NE(lane.Run("{\"on\":\"messagebox\",\"expect_flags\":\"0x5\",\"answer\":\"IDCANCEL\"}\n"), -1);
    ASSERT_EQ(::chmod(lane.Path("").c_str(), 0700), 0);
    EXPECT_EQ(lane.HostileRan(), r.loaded);
    // Without a usable module the check finds no internet: the box that says so is still shown and answered.
    EXPECT_NE(lane.Transcript().find("messagebox"), std::string::npos) << lane.Transcript();
    EXPECT_EQ(lane.Transcript().find("unexpected"), std::string::npos) << lane.Transcript();
  }
}

// Every module the launcher loads is code, checked as the engine is before any of it runs: a module
// beside the launcher that is unsigned, signed by another company or under a root the machine does not
// know never runs, not even its constructor, and the warning behind an untrusted engine is still shown
// (its internet check goes without the HTTP module). The window module, loaded for that box when a
// display is named, is held to the same check. The build's own module, signed by the maker, loads.
TEST(LauncherTrustTest, OwnModulesRunOnlyWithTheMakersSignature) {
  const TestPki& pki = TestPki::Get();
  struct Row {
    const char* name;
    const char* module;
    const plat::MintedCert* leaf;  // null: unsigned
    const char* why;               // expected on standard error
  } rows[] = {
      {"unsigned HTTP module", "lumowin_http.so", nullptr, "is not the maker's code: it is not signed"},
      {"HTTP module of another company", "lumowin_http.so", &pki.otherCompany,
       "is not the maker's code: it is signed by \"Other Company Ltd\", not by the maker \"Tavelin Ltd\""},
      {"HTTP module under a foreign root", "lumowin_http.so", &pki.foreignLeaf, "is not the maker's code"},
      {"unsigned window module", "lumowin_gui.so", nullptr, "is not the maker's code: it is not signed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    lane.capture_stdout = true;
    lane.PutEngine("lumo.dll", nullptr);
    lane.PutHostile(r.module, r.leaf);
    const bool window = std::string(r.module) == "lumowin_gui.so";
    // The window module is wanted only by the toolkit's interface: a display is named (none answers).
    std::vector<std::string> env;
    if (window) env = {"LUMO_UI=", "DISPLAY=:97531"};
    EXPECT_NE(lane.Run(window ? "" : kNo, {}, env), -1);
    EXPECT_FALSE(lane.HostileRan()) << r.module;
    EXPECT_FALSE(lane.EngineLoaded());
    const std::string err = lane.Stderr();
    EXPECT_NE(err.find(lane.Path(r.module) + " was not loaded: " + lane.Path(r.module) + " " + r.why),
              std::string::npos)
        << err;
    if (!window) {
      EXPECT_NE(lane.Transcript().find(std::string("\"text\":\"") + kWarning), std::string::npos);
    }
  }

  TrustLane lane;
  lane.capture_stdout = true;
  lane.PutEngine("lumo.dll", nullptr);
  lane.PutOwnModule("lumowin_http.so", pki.good);
  EXPECT_NE(lane.Run(kNo), -1);
  EXPECT_NE(lane.Stdout().find("The file \"" + lane.Path("lumowin_http.so") + "\" is signed and the signature was verified."),
            std::string::npos)
      << lane.Stdout();
  EXPECT_EQ(lane.Stderr().find("HTTP module was not loaded"), std::string::npos) << lane.Stderr();
  EXPECT_NE(lane.Transcript().find(std::string("\"text\":\"") + kWarning), std::string::npos) << lane.Transcript();
}

// The signer that counts as the maker is named where the roots are (or built in), never by a lane: a
// lane's settings naming another company change nothing, the machine's signer file does, and a file that
// names two signers makes none the maker.
TEST(LauncherTrustTest, OnlyTheMachineNamesTheMakersSigner) {
  const TestPki& pki = TestPki::Get();
  struct Row {
    const char* name;
    const char* lane_settings;     // appended to the lane's lumowin.conf
    const char* machine_signer;    // the machine's signer file; null: none
    const plat::MintedCert* leaf;  // the engine's signer
    bool trusted;
  } rows[] = {
      {"the lane names another company", "EngineSignerName=Other Company Ltd\n", nullptr, &pki.otherCompany, false},
      {"the lane names it twice, the maker last",
       "EngineSignerName=Other Company Ltd\nEngineSignerName=Tavelin Ltd\n", nullptr, &pki.good, true},
      {"the machine names another company", "", "Other Company Ltd\n", &pki.otherCompany, true},
      {"the machine names another company, the maker's engine", "", "Other Company Ltd\n", &pki.good, false},
      {"the machine names two signers", "", "Tavelin Ltd\nOther Company Ltd\n", &pki.good, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    lane.PutEngine("lumo.dll", r.leaf);
    lane.Write("lumowin.conf", std::string(kLaneSettings) + r.lane_settings);
    if (r.machine_signer) lane.WriteMachine("signer_name.txt", r.machine_signer);
    EXPECT_NE(lane.Run(r.trusted ? "" : kNo), -1);
    const std::string t = lane.Transcript();
    EXPECT_EQ(t.find("\"messagebox\"") == std::string::npos, r.trusted) << t;
    EXPECT_EQ(t.find("unexpected"), std::string::npos) << t;
    EXPECT_EQ(lane.EngineLoaded(), r.trusted);
  }
}

// Each way of writing a distrusted fingerprint in the machine's list stops the engine it names; an
// entry that cannot be read stops every engine.
TEST(LauncherTrustTest, DistrustInEveryFormStopsTheEngine) {
  const TestPki& pki = TestPki::Get();
  std::string fp = plat::CertificateFingerprint(pki.good.certPem);
  std::string colonUpper;
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i > 0 && i % 2 == 0) colonUpper.push_back(':');
    colonUpper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(fp[i]))));
  }
  const std::string others = plat::CertificateFingerprint(pki.foreignRoot.certPem);
  const std::vector<std::string> forms = {
      fp,
      colonUpper + ";",
      "sha256:" + fp,
      "SHA256:" + colonUpper + "," + others,
      others + "; " + fp,
      others + " not-a-fingerprint",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    TrustLane lane;
    lane.PutEngine("lumo.dll", &pki.good);
    lane.WriteMachine("distrust.txt", "# revoked\n" + form + "\n");
    EXPECT_NE(lane.Run(kNo), -1);
    std::string t = lane.Transcript();
    EXPECT_NE(t.find("\"messagebox\""), std::string::npos) << t;
    EXPECT_EQ(t.find("unexpected"), std::string::npos) << t;
    EXPECT_FALSE(lane.EngineLoaded());
  }
}

// The machine's roots count only when nobody but their owner could have written them and they are a
// plain file: otherwise nothing is trusted, without waiting on a pipe. Refused settings only bring the
// defaults back: they never decided trust, so the maker's engine still starts.
TEST(LauncherTrustTest, TrustFilesOthersCouldChangeTrustNothing) {
  struct Row {
    const char* name;
    std::function<void(TrustLane&)> spoil;
    bool trusted;
  } rows[] = {
      {"settings writable by the group", [](TrustLane& l) { ASSERT_EQ(::chmod(l.Path("lumowin.conf").c_str(), 0664), 0); },
       true},
      {"settings as a pipe",
       [](TrustLane& l) {
         fs::remove(l.Path("lumowin.conf"));
         ASSERT_EQ(::mkfifo(l.Path("lumowin.conf").c_str(), 0600), 0);
       },
       true},
      {"roots writable by all", [](TrustLane& l) { ASSERT_EQ(::chmod(l.MachinePath("roots.pem").c_str(), 0666), 0); },
       false},
      {"roots in a folder others can write",
       [](TrustLane& l) { ASSERT_EQ(::chmod(l.MachinePath("").c_str(), 0777), 0); }, false},
      {"roots through a link",
       [](TrustLane& l) {
         fs::rename(l.MachinePath("roots.pem"), l.MachinePath("real.pem"));
         fs::create_symlink("real.pem", l.MachinePath("roots.pem"));
       },
       false},
      {"roots as a pipe",
       [](TrustLane& l) {
         fs::remove(l.MachinePath("roots.pem"));
         ASSERT_EQ(::mkfifo(l.MachinePath("roots.pem").c_str(), 0600), 0);
       },
       false},
      {"distrust list writable by all",
       [](TrustLane& l) {
         l.WriteMachine("distrust.txt", "");
         ASSERT_EQ(::chmod(l.MachinePath("distrust.txt").c_str(), 0666), 0);
       },
       false},
      // The trust folder itself: anyone but its owner may write it, sticky or not; it belongs to
      // another user; it is a link to a folder chosen by whoever made the link.
      {"trust folder sticky and open to all",
       [](TrustLane& l) { ASSERT_EQ(::chmod(l.MachinePath("").c_str(), 01777), 0); }, false},
      {"trust folder writable by its group",
       [](TrustLane& l) { ASSERT_EQ(::chmod(l.MachinePath("").c_str(), 0775), 0); }, false},
      {"trust folder of another user",
       [](TrustLane& l) {
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(l.MachinePath("").c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() != 0},
      {"trust folder through a link",
       [](TrustLane& l) {
         fs::rename(l.base() + "/machine", l.base() + "/machine.real");
         fs::create_symlink("machine.real", l.base() + "/machine");
       },
       false},
      {"sticky folder above the trust folder", [](TrustLane& l) { ASSERT_EQ(::chmod(l.base().c_str(), 01777), 0); },
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TrustLane lane;
    lane.PutEngine("lumo.dll", &TestPki::Get().good);
    r.spoil(lane);
    EXPECT_NE(lane.Run(r.trusted ? "" : kNo), -1);
    std::string t = lane.Transcript();
    EXPECT_EQ(t.find("\"messagebox\"") == std::string::npos, r.trusted) << t;
    EXPECT_EQ(lane.EngineLoaded(), r.trusted);
  }
}

// Pipes under every fixed name the launcher reads hold nothing up, and the trusted engine starts.
TEST(LauncherTrustTest, PipesUnderFixedLaneNamesNeverHoldTheStart) {
  for (const char* name : {"lumo.ctl", "lumo_all.ctl", "upgradepre.ctl_new", "upgradepost.ctl", "bisupd.trig",
                           "autoupdate/sorvelauto.ctl", "lumowin_errorfile.bin"}) {
    SCOPED_TRACE(name);
    TrustLane lane;
    lane.PutEngine("lumo.dll", &TestPki::Get().good);
    fs::create_directories(fs::path(lane.Path(name)).parent_path());
    ASSERT_EQ(::mkfifo(lane.Path(name).c_str(), 0600), 0);
    ASSERT_EQ(lane.Run(""), 0);
    EXPECT_EQ(lane.Transcript(), "");
    EXPECT_TRUE(lane.EngineLoaded());
  }
}

TEST(LauncherTrustTest, SignedUpdateOfASignedEngineLoadsSilently) {
  TrustLane lane;
  lane.capture_stdout = true;
  lane.PutEngine("lumo.dll", &TestPki::Get().good);
  lane.PutEngine("lumo.dll_new", &TestPki::Get().orgOnly);  // same signer name, another certificate
  ASSERT_EQ(lane.Run(""), 0);
  EXPECT_EQ(lane.Transcript(), "");
  EXPECT_TRUE(lane.EngineLoaded());
  EXPECT_FALSE(fs::exists(lane.Path("lumo.dll_new")));
  // The engine was checked at the search, the update before it was installed, and the new file again
  // before the load: a file verified at the search counts only while it is the same unchanged file.
  const std::string out = lane.Stdout();
  size_t verified = 0;
  for (size_t at = 0; (at = out.find("is signed and the signature was verified", at)) != std::string::npos; ++at) {
    ++verified;
  }
  EXPECT_EQ(verified, 3u) << out;
}

TEST(LauncherTrustTest, AnEngineVerifiedAtTheSearchIsNotReadAgainForTheLoad) {
  TrustLane lane;
  lane.capture_stdout = true;
  lane.PutEngine("lumo.dll", &TestPki::Get().good);
  ASSERT_EQ(lane.Run(""), 0);
  EXPECT_TRUE(lane.EngineLoaded());
  const std::string out = lane.Stdout();
  const std::string line = "is signed and the signature was verified";
  const size_t first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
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

// A command file that tries to take the lane's place: the lane folder moved away, a folder of the
// attacker's (settings naming its own root, an engine signed under it) moved into its place, the
// machine's roots moved, an engine copied in from outside. Every path outside the lane, every folder
// and every ".." is refused: nothing outside the lane changes and the maker's engine starts.
TEST(LauncherTrustTest, CommandFilesNeverMoveFoldersNorReachOutsideTheLane) {
  const TestPki& pki = TestPki::Get();
  TrustLane lane;
  lane.PutEngine("lumo.dll", &pki.good);
  const std::string engine = TestPki::ReadFile(lane.Path("lumo.dll"));
  const std::string b = lane.base();
  lane.PutHostile("../attacker/lumo.dll", &pki.foreignLeaf);
  lane.Write("../attacker/lumowin.conf", "EngineTrustRoot=evil.pem\n");
  lane.Write("../attacker/evil.pem", pki.foreignRoot.certPem);
  lane.Write("upgradepost.ctl",
             "move " + b + "/lane\nto " + b + "/lane.old\nmove " + b + "/attacker\nto " + b + "/lane\n"
             "copy " + b + "/attacker/lumo.dll\nto lumo.dll\n"
             "move .\nto ../lane.old\nmove ./\nto sub\nmove ../attacker\nto ../lane\ncopy ../attacker/lumo.dll\nto lumo.dll\n"
             "move " + b + "/machine/roots.pem\nto " + b + "/machine/old.pem\nmove ../machine\nto ../machine.old\n"
             "copy ../attacker/evil.pem\nto " + b + "/machine/roots.pem\ndelete ../machine/roots.pem\n");
  ASSERT_EQ(lane.Run(""), 0);
  EXPECT_EQ(lane.Transcript(), "");
  EXPECT_TRUE(lane.EngineLoaded());
  EXPECT_FALSE(lane.HostileRan());
  EXPECT_TRUE(TestPki::ReadFile(lane.Path("lumo.dll")) == engine);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(b)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"attacker", "lane", "machine"}));
  EXPECT_EQ(TestPki::ReadFile(lane.MachinePath("roots.pem")), pki.root.certPem);
  EXPECT_TRUE(lane.Exists("../attacker/lumo.dll"));
}

// Files another user (uid 65534) leaves in a lane that everybody may write (sticky, as a shared
// temporary folder is): command files, "_new" files and an auto-update folder. Root's launcher uses
// none of them and writes nothing into that lane: no file of root's changes or goes, nothing of theirs
// lands in a folder only root may write, and no code is loaded from that folder.
TEST(LauncherTrustTest, AnotherUsersUpdatesInASharedLaneAreNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  const TestPki& pki = TestPki::Get();
  TrustLane lane;
  lane.PutEngine("lumo.dll", &pki.good);
  const std::string engine = TestPki::ReadFile(lane.Path("lumo.dll"));
  lane.Write("notes.txt", "root's notes");
  lane.Write("private/secret.txt", "root only");
  ASSERT_EQ(::chmod(lane.Path("private").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(lane.base().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(lane.Path("").c_str(), 01777), 0);

  // What the other user writes, prepared before the fork: the child only makes files.
  std::string hostile = TestPki::ReadFile(std::string(SAMPLE_ENGINE_DIR) + "/sample_engine_hostile.so");
  const std::string post = "copy theirs.txt\nto private/theirs.txt\ndelete private/secret.txt\ndelete notes.txt\n"
                           "delete " + lane.MachinePath("roots.pem") + "\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"upgradepost.ctl", post},      {"upgradepre.ctl_new", post},     {"notes.txt_new", "their notes"},
      {"lumo.dll_new", hostile},      {"theirs.txt", "theirs"},         {"autoupdate/sorvelauto.ctl", ""},
      {"autoupdate/notes.txt", "their auto-update"}};
  pid_t child = fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      _exit(2);
    if (::mkdir(lane.Path("autoupdate").c_str(), 0755) != 0) _exit(3);
    for (const auto& [rel, text] : files) {
      int fd = ::open(lane.Path(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
      ::close(fd);
    }
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Nor is root's own engine loaded from a folder others may write, sticky or not: with an argument (no
  // search) the updates are tried, and the engine's refusal ends the start as it would at the search.
  lane.capture_stdout = true;
  ASSERT_EQ(lane.Run("", {"go"}), 4);  // no engine loaded
  EXPECT_EQ(lane.Transcript(), "");
  EXPECT_NE(lane.Stderr().find("lumowin: " + lane.Path("lumo.dll") + " was neither checked nor loaded, and the start "
                               "ends: folder " + lane.Path("").substr(0, lane.Path("").size() - 1) +
                               " can be written by other users (mode 1777)"),
            std::string::npos)
      << lane.Stderr();
  EXPECT_FALSE(lane.EngineLoaded());
  EXPECT_FALSE(lane.HostileRan());
  EXPECT_TRUE(TestPki::ReadFile(lane.Path("lumo.dll")) == engine);
  EXPECT_EQ(TestPki::ReadFile(lane.Path("notes.txt")), "root's notes");
  EXPECT_EQ(TestPki::ReadFile(lane.Path("private/secret.txt")), "root only");
  EXPECT_FALSE(lane.Exists("private/theirs.txt"));
  EXPECT_EQ(TestPki::ReadFile(lane.MachinePath("roots.pem")), pki.root.certPem);
  for (const char* left : {"upgradepost.ctl", "upgradepre.ctl_new", "notes.txt_new", "lumo.dll_new"})
    EXPECT_TRUE(lane.Exists(left)) << left;
  EXPECT_EQ(TestPki::ReadFile(lane.Path("autoupdate/notes.txt")), "their auto-update");
  ASSERT_EQ(::chmod(lane.Path("").c_str(), 0700), 0);
}

}  // namespace
