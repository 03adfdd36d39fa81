// The LAN finder with the real discovery service on a LAN of its own: a peer host (another namespace
// behind a veth link, tools/discovery_peer/lan_peer.h) announces a program, and a store fixture on the
// peer's address answers the probe, the login and the install files. Never run in the machine's own
// namespace: the service would multicast on every real interface and probe whoever answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "launcher/discovery/discovery.h"
#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/finders.h"
#include "launcher/wizard/install_worker.h"
#include "launcher/testing/hooks/kit_zip_writer.h"
#include "launcher/wizard/internal/net_test_util.h"
#include "launcher/wizard/internet_check.h"
#include "launcher/wizard/scan_status.h"
#include "launcher/wizard/server_login.h"
#include "platform/testing/poll_until.h"
#include "platform/testing/ui_scripted.h"
#include "records/client/qorn_lib_client.h"
#include "tools/discovery_peer/lan_peer.h"
#include "tools/http_fixture/net_namespace.h"

namespace lw::launcher {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStore = "10.200.0.2";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LanScanNamespaceTest : public ::testing::Test {
 protected:
  // The peer behind the link, the fixture on its address (when routes are given), the service started.
  bool StartLan(const std::vector<std::string>& launcher_addresses, const std::string& listeners,
                const std::string& routes) {
    if (!peer_.Start(DISCOVERY_PEER, launcher_addresses)) {
      ADD_FAILURE() << peer_.error();
      return false;
    }
    if (!routes.empty()) {
      std::string error;
      peer_.InPeerNamespace([&] {
        try {
          fixture_ = std::make_unique<lwtest::HttpFixtureProcess>(HTTP_FIXTURE, listeners, routes);
        } catch (const std::exception& e) {
          error = e.what();
        }
      });
      if (!fixture_) {
        ADD_FAILURE() << "fixture: " << error;
        return false;
      }
    }
    net_ = testing::TestLimits({});
    net_.found = &found_;
    net_.choice = &choice_;
    net_.trace = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(trace_lock_);
      trace_ += line + "\n";
    };
    if (Discovery::Start(kSendAnnounce) != 1) {
      ADD_FAILURE() << "the discovery service did not get ready";
      return false;
    }
    return true;
  }

  // LAN finder passes (as its thread runs them, without the second's pause) until `done`, at most 15 s.
  bool ScanUntil(const std::function<bool()>& done) {
    ServerProbe probe = [this](const ServerRequest& request) {
      records::QornLibClient reply;
      return ProbeServer(net_, request, &reply);
    };
    return plat::test_support::PollUntil(
        [&] {
          records::QornLibClient snapshot;
          i32 count = Discovery::GetAll(nullptr, &snapshot, 0);
          LanScanPass(found_, state_, &snapshot, count, probe, net_.trace);
          return done();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
  }

  const WorkPos* Listed(const std::string& address) {
    std::lock_guard<std::mutex> lock(found_.m_semFound);
    const WorkPos* hit = nullptr;
    for (const WorkPos* e : found_.m_arrFound) {
      if (e->m_strAddress == address) {
        EXPECT_EQ(hit, nullptr) << address << " listed twice";
        hit = e;
      }
    }
    return hit;
  }

  i32 HeardFrom(const std::string& address) {
    records::QornLibClient snapshot, record;
    Discovery::GetAll(nullptr, &snapshot, 0);
    i32 n = 0;
    for (i32 i = 0; snapshot.GetSubRecord(nullptr, i, &record, 1) != 0; ++i) {
      char text[32] = {};
      i32 length = 0;
      u8 type = 0;
      if (record.GetFieldData(200, &length, &type, 0) != nullptr && type == 's') record.GetText(200, text, sizeof text, 0);
      i32 raw = 0;
      record.GetLong(200, &raw, 0);
      n += address == text || (type == 'E' && static_cast<u32>(raw) == inet_addr(address.c_str()));
    }
    return n;
  }

  std::string PageText() {
    FeederSources sources;
    sources.found = &found_;
    sources.dns = &dns_;
    sources.folder_count = &folder_count_;
    sources.is_removable = [](const std::string&) { return false; };
    return ScanStatusText(sources);
  }

  lwtest::LanPeer peer_;
  std::unique_ptr<lwtest::HttpFixtureProcess> fixture_;
  FoundList found_;
  LanScanState state_;
  DnsScanState dns_;
  std::atomic<i32> folder_count_{0};
  InstallChoice choice_;
  InstallNet net_;
  std::mutex trace_lock_;
  std::string trace_;
};

std::string StoreListener(u32 port, const char* name = "store") {
  return std::string(R"({"name": ")") + name + R"(", "host": "10.200.0.2", "port": )" + std::to_string(port) + "}";
}

TEST_F(LanScanNamespaceTest, AProgramHeardIsProbedOnceAndListedUnderNetwork) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  // Two local addresses on the link: the peer is heard on both.
  if (!StartLan({"10.200.0.1/24", "10.200.0.3/24"}, "[" + StoreListener(8099) + "]",
                R"({"store": {"/qorn/j/idqy": {"body": "{}"}}})")) {
    return;
  }
  peer_.Send("prog P1");
  ASSERT_TRUE(ScanUntil([&] { return Listed(kStore) != nullptr; })) << trace_;
  const WorkPos* entry = Listed(kStore);
  EXPECT_EQ(entry->m_nKind.load(), kPosNetwork);
  EXPECT_EQ(entry->m_strName, kStore);
  std::string page = PageText();
  EXPECT_NE(page.find(R"("NETWORK": { "Text": "Found", "Pos": [ {"Name": "10.200.0.2", "Index": )"), std::string::npos)
      << page;
  EXPECT_EQ(Occurrences(fixture_->Log(), "\"path\": \"/qorn/j/idqy\""), 1u) << fixture_->Log();

  // Heard again, another program on the same host, and a host record that names another address in a
  // field of the receiver's: nothing new is probed or listed.
  peer_.Send("prog P1");
  peer_.Send("prog P2");
  peer_.Send("host 10.200.0.9");
  // Two program descriptions and the host record (kept once for each local address that heard it).
  ASSERT_TRUE(ScanUntil([&] { return HeardFrom(kStore) >= 3; }));
  ASSERT_TRUE(ScanUntil([] { return true; }));  // one more pass over the last snapshot
  EXPECT_NE(Listed(kStore), nullptr);
  EXPECT_EQ(Listed("10.200.0.9"), nullptr);
  EXPECT_EQ(Occurrences(fixture_->Log(), "\"path\": \"/qorn/j/idqy\""), 1u);
  EXPECT_EQ(Occurrences(fixture_->Log(), "10.200.0.9"), 0u);
}

TEST_F(LanScanNamespaceTest, AServerThatAnswersNeitherPortIsNotAvailable) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  if (!StartLan({"10.200.0.1/24"}, "[" + StoreListener(8099, "a") + ", " + StoreListener(8095, "b") + "]",
                R"({"a": {"/qorn/j/idqy": {"status": 503}}, "b": {"/qorn/j/idqy": {"status": 404}}})")) {
    return;
  }
  peer_.Send("prog -");
  ASSERT_TRUE(ScanUntil([&] { return Listed(kStore) != nullptr; })) << trace_;
  EXPECT_EQ(Listed(kStore)->m_nKind.load(), kPosNotAvailable);
  std::string log = fixture_->Log();
  EXPECT_EQ(Occurrences(log, "\"listener\": \"a\""), 1u) << log;
  EXPECT_EQ(Occurrences(log, "\"listener\": \"b\""), 1u) << log;
  EXPECT_NE(PageText().find(R"("NETWORK": { "Text": "Monitoring Network" })"), std::string::npos) << PageText();
}

TEST_F(LanScanNamespaceTest, AHostWithNoServerAtAllIsNotAvailable) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  if (!StartLan({"10.200.0.1/24"}, "", "")) return;  // nothing listens on the peer: both ports refuse
  peer_.Send("prog P1");
  ASSERT_TRUE(ScanUntil([&] { return Listed(kStore) != nullptr; })) << trace_;
  EXPECT_EQ(Listed(kStore)->m_nKind.load(), kPosNotAvailable);
}

// A kit of the program and the engine, as the fixture serves it.
std::string KitHex(const fs::path& dir) {
  fs::path kit = dir / "kit.zip";
  EXPECT_TRUE(lwtest::WriteKit(kit.string(), {{"Sorvel.exe", "#!/bin/sh\n", 3, S_IFREG | 0755}, {"lumo.dll", "engine"}}));
  std::string hex = testing::Hex(lwtest::ReadWholeFile(kit.string()));
  fs::remove(kit);
  return hex;
}

// The road of a store server found on the LAN: the page answers the LAN entry with its server and an
// account, the store challenges and lists a lane, and installing that lane writes the store-form lines.
// (The install is run here as the install worker; the application's own start of it is tested with the
// application.)
TEST_F(LanScanNamespaceTest, AStoreFoundOnTheLanIsLoggedIntoAndItsLaneInstalled) {
  if (lwtest::RunCurrentTestInNamespace()) return;
  char tmpl[] = "/tmp/lw_lan_install_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  struct RemoveAtEnd {
    fs::path path;
    ~RemoveAtEnd() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_at_end{dir};
  records::QornLibClient list;
  list.StartRecord("DATS");
  records::QornLibClient lane;
  lane.StartRecord("LANE");
  lane.AddCString(101, "LAN Lane 4");
  lane.AddLong(100, 4);
  lane.AddLong(700, 1);
  list.EmbedRecord(&lane);
  records::QornLibClient files;
  files.StartRecord("LIST");
  const std::string auth = R"("auth": {"user": "clerk", "pass": "s3cret"}, )";
  const std::string p = "/OpenApi2_55/Lane/InstallFile/4/";
  std::string routes = R"({"store": {"/qorn/j/idqy": {"body": "{}"},
      "/OpenApi2_55/Lane/Register": {)" + auth + R"("body_hex": ")" + testing::RecordHex(list) + R"("},
      ")" + p + R"(lumo_blank.ctl": {)" + auth + R"("body": "; lane\r\n"},
      ")" + p + R"(lumo_all.ctl": {)" + auth + R"("body": "DATABASE:PATH=x\r\n"},
      ")" + p + R"(listall": {)" + auth + R"("body_hex": ")" + testing::RecordHex(files) + R"("},
      "/kits/latest/devsorvel.zip": {"body_hex": ")" + KitHex(dir) + R"("}}})";
  if (!StartLan({"10.200.0.1/24"}, "[" + StoreListener(8099) + "]", routes)) return;
  net_.start_install = [](WorkPos*) {};
  peer_.Send("prog P1");
  ASSERT_TRUE(ScanUntil([&] { return Listed(kStore) != nullptr; }));

  // The page: it sees the LAN entry, answers it with the server and an account, and is closed once the
  // lane list has reached it.
  std::string script = (dir / "script.jsonl").string();
  std::string transcript = (dir / "transcript.jsonl").string();
  lwtest::WriteWholeFile(script, R"({"on":"page","play":true,"until":"LAN Lane 4","max_ms":20000})"
                                 "\n" R"({"on":"page_answer","answer":"server=http://10.200.0.2:8099\nuser=clerk\npass=s3cret\nknsystem=55"})"
                                 "\n");
  {
    plat::ScriptedUi ui(script, transcript);
    DlgAcco dialog(&choice_, PageRequestStarter(&net_));
    dialog.m_request.url = "https://web.test/wizard.htm";
    dialog.QueuePageCall(PageText(), 3);
    ui.RunPageDialog(dialog);
    dialog.MarkEnded();
  }
  std::string shown = lwtest::ReadWholeFile(transcript);
  EXPECT_NE(shown.find(R"(\"NETWORK\": { \"Text\": \"Found\", \"Pos\": [ {\"Name\": \"10.200.0.2\")"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\"event\":\"page_scan\""), std::string::npos) << shown;
  std::string log = fixture_->Log();
  // The store answers only with the account (a Basic challenge without it).
  EXPECT_NE(log.find("\"path\": \"/OpenApi2_55/Lane/Register\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"Authorization\", \"Basic Y2xlcms6czNjcmV0\""), std::string::npos) << log;
  WorkPos* lane_entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(found_.m_semFound);
    for (WorkPos* e : found_.m_arrFound) {
      if (e->m_strName == "LAN Lane 4") lane_entry = e;
    }
  }
  ASSERT_NE(lane_entry, nullptr) << trace_;
  EXPECT_EQ(lane_entry->m_strHost, kStore);
  EXPECT_EQ(lane_entry->m_nPort, 8099);

  InstallWork work;
  work.net = &net_;
  work.install_folder = (dir / "pos").string();
  work.system_root = dir.string();
  work.kit_url = "http://10.200.0.2:8099/kits/latest/devsorvel.zip";
  work.ask = [](const std::string&, bool) { return true; };
  work.now = [] { return std::time_t{1612522179}; };
  InstallResult result = RunInstall(*lane_entry, work);
  EXPECT_EQ(result.start_program, (dir / "pos").string() + "/Sorvel.exe") << trace_;
  std::string lane_file = lwtest::ReadWholeFile((dir / "pos" / "lumo.ctl").string());
  for (const char* line : {"default:InstalledFrom.Host=10.200.0.2:8099\r\n", "default:InstalledFrom.KnSystem=55\r\n",
                           "default:UserInterfaceN=1\r\n", "default:HeadOfficeServer=10.200.0.2:8099\r\n"}) {
    EXPECT_NE(lane_file.find(line), std::string::npos) << line << "\n" << lane_file;
  }
}

}  // namespace
}  // namespace lw::launcher
