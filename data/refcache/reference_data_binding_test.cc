// Reference data loaded through a host from the data-server fixture (a real process on loopback): the
// request on the wire, the host variable's state word against the fixture's request count, answers
// that must not be cached, a process killed before its file is renamed into place, and two processes
// loading one table at once.
#include "data/refcache/reference_data_binding.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/definitions/table_def.h"
#include "data/refcache/reference_cache_file.h"
#include "data/refcache/reference_cache_store.h"
#include "data/refcache/reference_data_loader.h"
#include "data/testing/data_test_access.h"
#include "data/testing/data_test_wiring.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_client.h"
#include "transport/host_stores.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"

namespace lw::data {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;
using transport::QornLibHost;
using transport::testing::DataServerProcess;

constexpr const char* kReferenceDataBindingSeed =
    "CREATE TABLE items(code TEXT, qty INTEGER, price REAL);\n"
    "INSERT INTO items VALUES('A1', 7, 1.5), ('B2', 3, 2.0), ('C3', 7, 0.25), ('', NULL, 4.0);\n"
    "CREATE TABLE zn_gid(tbl, w0, w1, w2, w3, w4, w5, w6, w7, flags);\n"
    "INSERT INTO zn_gid VALUES('items', 1, 2, 3, 4, 5, 0, 7, 8, 0);\n";

const i32 kItems[8] = {1, 2, 3, 4, 5, 0, 7, 8};

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A host bound to the server, with the variable "items" holding id.
QornLibHost* HostFor(const DataServerProcess& server, const i32 id[8]) {
  QornLibHost* host = QornLibHost::Create(server.Spec().c_str(), 0, nullptr);
  u8 value[32];
  for (int i = 0; i < 8; ++i) foundation::StoreU32(value + 4 * i, static_cast<u32>(id[i]));
  host->SetVariable("items", value);
  return host;
}

u32 StateOf(QornLibHost* host, const char* name) {
  transport::HostVariableBlock* block = nullptr;
  i32 slot = -1;
  if (!host->FindVariable(name, nullptr, &block, &slot) || !block) return 0xFFFFFFFFu;
  return block->states[slot];
}

class ReferenceBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "lw_refbind_XXXXXX").string();
    ASSERT_TRUE(mkdtemp(templ.data()));
    folder_ = templ;
  }
  void TearDown() override {
    if (host_) host_->Delete();
    fs::remove_all(folder_);
  }
  void StartSqlite() {
    std::ofstream(server_.File("seed.sql")) << kReferenceDataBindingSeed;
    ASSERT_TRUE(server_.Start({"--handler", "sqlite", "--seed", server_.File("seed.sql")}));
  }
  // The server answers every "DATR" with these bytes.
  void StartAnswering(const Bytes& answer) {
    ASSERT_TRUE(server_.Start({"--answer", "DATR=" + server_.WriteFile("datr", answer)}));
  }
  i32 Load(const char* name = "items") {
    QornLibTableDef def;
    return LoadReferenceData(&def, host_, name, folder_);
  }
  std::string CachePath(const i32 id[8]) const { return ReferenceCachePath(folder_, ReferenceCacheFileName(id)); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  DataServerProcess server_;
  QornLibHost* host_ = nullptr;
  std::string folder_;
};

TEST_F(ReferenceBinding, LoadsOnceThenAnswersFromTheStateWord) {
  StartSqlite();
  host_ = HostFor(server_, kItems);
  QornLibTableDef def;
  ASSERT_EQ(1, LoadReferenceData(&def, host_, "items", folder_));
  EXPECT_STREQ("items", def.GetName());
  EXPECT_EQ(8, def.GetGlobalId()[7]);
  EXPECT_EQ(1, server_.Count("request DATR"));
  EXPECT_EQ(kReferencePresent, StateOf(host_, "items"));
  // The request: 1 '8' the variable's id, 14 'E' 40000.
  Bytes request = {'D', 'A', 'T', 'R', 48, 0, 0, 0, '8', 1};
  for (i32 w : kItems) request.insert(request.end(), {static_cast<u8>(w), 0, 0, 0});
  request.insert(request.end(), {'E', 14, 0x40, 0x9C, 0, 0});
  EXPECT_EQ(request, server_.Bytes("requests"));

  // The file is the answer as received: a whole record holding the rows.
  const Bytes file = ReadAll(CachePath(kItems));
  ASSERT_GE(file.size(), 34u);
  EXPECT_EQ(file.size(), foundation::LoadU32(file.data() + 4));
  EXPECT_EQ(ReferenceAnswer::kUsable, ClassifyReferenceAnswer(file.data(), static_cast<i32>(file.size())));

  // Later loads answer from the state word: no request, and not even the file is looked at.
  fs::remove(CachePath(kItems));
  EXPECT_EQ(1, Load());
  EXPECT_EQ(1, server_.Count("request DATR"));
  // Another host (a fresh state word) finds a file in place and sends nothing either.
  std::ofstream(CachePath(kItems)) << "x";
  QornLibHost* other = HostFor(server_, kItems);
  QornLibTableDef fresh;
  EXPECT_EQ(1, LoadReferenceData(&fresh, other, "items", folder_));
  EXPECT_EQ(kReferencePresent, StateOf(other, "items"));
  other->Delete();
  EXPECT_EQ(1, server_.Count("request DATR"));

  // No variable, an empty name, no host: 0, and nothing is sent.
  EXPECT_EQ(0, Load("Items")) << "variables are found by exact name";
  EXPECT_EQ(0, Load(""));
  EXPECT_EQ(0, LoadReferenceData(&def, nullptr, "items", folder_));
  EXPECT_EQ(1, server_.Count("request DATR"));
}

TEST_F(ReferenceBinding, OpenAndHasFindTheFileByIdOrByName) {
  StartSqlite();
  host_ = HostFor(server_, kItems);
  ASSERT_EQ(1, Load());
  // By name: word 2 of the definition's id is 0, so the host's variable gives it.
  QornLibTableDef byName;
  byName.SetName("items");
  FILE* f = OpenReferenceData(&byName, host_, folder_);
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  EXPECT_EQ(8, byName.GetGlobalId()[7]);
  QornLibTableDef unknown;
  unknown.SetName("nothing");
  EXPECT_EQ(nullptr, OpenReferenceData(&unknown, host_, folder_));
  EXPECT_EQ(nullptr, OpenReferenceData(&byName, host_, folder_ + "/missing"));
  QornLibTableDef noName;
  EXPECT_EQ(nullptr, OpenReferenceData(&noName, host_, folder_));

  QornLibTableDef def;
  EXPECT_EQ(1, HasReferenceData(&def, host_, kItems, folder_));
  const i32 other[8] = {1, 2, 3, 4, 5, 0, 7, 9};
  EXPECT_EQ(0, HasReferenceData(&def, host_, other, folder_));
  EXPECT_EQ(9, def.GetGlobalId()[7]) << "the id is stored even when no file is found";
  EXPECT_EQ(0, HasReferenceData(&def, nullptr, kItems, folder_));
  EXPECT_EQ(0, HasReferenceData(&def, host_, nullptr, folder_));
}

// Answers that hold no rows: the fixture answers every "DATR" with the given bytes.
Bytes Record(const char* tag, u32 textField, size_t total) {
  records::QornLibClient c;
  c.StartRecord(tag);
  c.AddString(textField, reinterpret_cast<const u8*>(std::string(total - 11, 'e').data()),
              static_cast<i32>(total - 11));
  return Bytes(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

TEST_F(ReferenceBinding, AShortAnswerMarksTheTableForGood) {
  Bytes shortAnswer = Record("DATR", 13, 33);
  ASSERT_EQ(33u, shortAnswer.size());
  StartAnswering(shortAnswer);
  host_ = HostFor(server_, kItems);
  EXPECT_EQ(0, Load());
  EXPECT_EQ(kReferenceUnusable, StateOf(host_, "items"));
  EXPECT_EQ(0, Load());
  EXPECT_EQ(1, server_.Count("request DATR")) << "a marked table is not asked for again";
  EXPECT_FALSE(fs::exists(CachePath(kItems)));
}

TEST_F(ReferenceBinding, AnErrorRecordIsNotCachedAndIsAskedAgain) {
  records::QornLibClient qoer;
  qoer.StartRecord("QOER");
  qoer.AddLong(1, 1);
  qoer.AddLong(2, 19);
  qoer.AddCString(4, "constraint failed");
  const Bytes error(qoer.GetTxBuffer(), qoer.GetTxBuffer() + qoer.GetTxLength());
  ASSERT_EQ(40u, error.size());
  StartAnswering(error);
  host_ = HostFor(server_, kItems);
  EXPECT_EQ(0, Load());
  EXPECT_EQ(0u, StateOf(host_, "items"));
  EXPECT_EQ(0, Load());
  EXPECT_EQ(2, server_.Count("request DATR"));
  EXPECT_TRUE(Names().empty());
}

TEST_F(ReferenceBinding, AServerThatIsGoneChangesNothing) {
  StartSqlite();
  host_ = HostFor(server_, kItems);
  server_.Stop();
  EXPECT_EQ(0, Load());
  EXPECT_EQ(0u, StateOf(host_, "items"));
  EXPECT_TRUE(Names().empty());
}

[[noreturn]] void KillSelf(const char*) {
  raise(SIGKILL);
  _exit(3);
}

// Runs body in a child process and gives its wait status.
template <typename Body>
int InChild(Body body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) std::exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return status;
}

TEST_F(ReferenceBinding, AProcessKilledBeforeTheRenameLeavesTheOlderVersion) {
  StartSqlite();
  const i32 older[8] = {1, 2, 3, 4, 5, 0, 7, 7};
  std::ofstream(CachePath(older), std::ios::binary) << "older version";
  const int status = InChild([&] {
    testing::SetBeforeRenameHook(&KillSelf);
    QornLibHost* host = HostFor(server_, kItems);
    QornLibTableDef def;
    LoadReferenceData(&def, host, "items", folder_);
    return 1;  // not reached when the load got as far as the rename
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(1, server_.Count("request DATR"));
  // The older version is whole; the new one never appeared under its name.
  const Bytes old = ReadAll(CachePath(older));
  EXPECT_EQ("older version", std::string(old.begin(), old.end()));
  EXPECT_FALSE(fs::exists(CachePath(kItems)));

  // The next load puts the new version in place and only then removes the older one.
  host_ = HostFor(server_, kItems);
  EXPECT_EQ(1, Load());
  EXPECT_TRUE(fs::exists(CachePath(kItems)));
  EXPECT_FALSE(fs::exists(CachePath(older)));
}

TEST_F(ReferenceBinding, TwoProcessesLoadingOneTableBothEndWithAnIntactFile) {
  StartSqlite();
  pid_t children[2];
  std::fflush(nullptr);  // nothing buffered is written twice by the children's exit
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      QornLibHost* host = HostFor(server_, kItems);
      QornLibTableDef def;
      const i32 loaded = LoadReferenceData(&def, host, "items", folder_);
      FILE* f = OpenReferenceData(&def, host, folder_);
      const bool opened = f != nullptr;
      if (f) std::fclose(f);
      // exit, not _exit: the process's slot table (made by the send) is removed at exit.
      std::exit(loaded == 1 && opened ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const i32 requests = server_.Count("request DATR");
  EXPECT_TRUE(requests == 1 || requests == 2) << requests;
  const Bytes file = ReadAll(CachePath(kItems));
  ASSERT_GE(file.size(), 34u);
  EXPECT_EQ(file.size(), foundation::LoadU32(file.data() + 4));
  EXPECT_EQ(ReferenceAnswer::kUsable, ClassifyReferenceAnswer(file.data(), static_cast<i32>(file.size())));
  EXPECT_EQ(std::vector<std::string>{ReferenceCacheFileName(kItems)}, Names()) << "no temporary left";
}

}  // namespace
}  // namespace lw::data
