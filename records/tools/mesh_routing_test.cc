/*
 * Checks the mesh routing against a stub library copied into a private folder, from load refusal
 * to reply handling. The fixture installs the stub and ResetMeshRouting points the loader at the
 * folder and clears its remembered result, so it has to run before a test's first routing. Field 1
 * of each request selects the stub's behaviour, and the tests read the outcome from the client's
 * reply, the result code, the load counter and the stub's own count of freed blocks.
 */
#include "records/tools/mesh_routing.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/tools/qe_app_rule.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_host_description.h"
#include "records/testing/record_test_util.h"
#include "records/testing/records_test_access.h"
#include "records/testing/text_reader_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

namespace fs = std::filesystem;
using rectest::Row;

// A private folder holding a copy of the stub library under the name the routing looks for.
class MeshRouting : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart, and remove_all clears what an earlier run with the
  // same id may have left.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("mesh_routing_" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    rule_.RuleId = 77;
  }
  // Deleting the file does not unload the stub: the routing keeps its libraries, and the mapping
  // outlives the directory entry.
  void TearDown() override { fs::remove_all(folder_); }

  // Permissions are set after the copy and replace the whole mode, so neither the umask nor the
  // mode of the built stub decides whether the loader accepts the file.
  std::string InstallStub(fs::perms perms = fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::owner_exec) {
    const fs::path target = folder_ / internal::kLibraryName;
    fs::copy_file(MESH_STUB_PATH, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, perms);
    return target.string();
  }

  // A request whose field 1 tells the stub how to answer.
  void Request(QornLibClient* c, const char* tag, i32 mode) {
    c->StartRecord(tag);
    c->AddLong(1, static_cast<u32>(mode));
    c->SetAppRule(&rule_);
  }

  // A reply the routing must leave alone unless the library answers with one. Set after the request's
  // fields: installing a reply ends the open record.
  static void StaleReply(QornLibClient* c) {
    // Fourteen bytes in all, matching the length word 0E: a four-byte tag, the four-byte length,
    // then type 45 ('E'), field number 1 and the four-byte value 1.
    const auto stale = rectest::Bytes("'OLDR' 0E 00 00 00 45 01 01 00 00 00");
    c->SetReply(stale.data(), static_cast<i32>(stale.size()));
  }

  static int FreedCount(const std::string& path) {
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so asking for the count
    // never loads it. The dlclose below gives back just the reference taken here.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return 0;  // not loaded yet: nothing freed
    auto count = reinterpret_cast<int (*)()>(dlsym(h, "Skarrow_FreedCount"));
    // -1 marks a stub that lacks the counter, which no expectation here would accept.
    int n = count ? count() : -1;
    dlclose(h);
    return n;
  }

  static std::string Reply(QornLibClient* c) {
    u8* rx = c->GetRxBuffer();
    return rx ? std::string(reinterpret_cast<const char*>(rx), static_cast<size_t>(c->GetRxLength())) : "";
  }

  fs::path folder_;
  // GoogleTest builds a new fixture for each test, so Record starts empty each time; within one
  // test the clients share the rule and its built record.
  QEAppRule rule_;
};

// The stub is present and acceptable, so zero attempts shows that the missing rule alone stops the
// routing before the load. The result keeps its -1.
TEST_F(MeshRouting, NoRuleLoadsNothing) {
  InstallStub();
  lw::records::testing::ResetMeshRouting(folder_.string());
  QornLibClient c;
  c.StartRecord("DATI");
  i32 result = -1;
  EXPECT_EQ(0u, RouteThroughMesh(c, &result));
  EXPECT_EQ(-1, result);
  EXPECT_EQ(0, lw::records::testing::MeshLoadAttempts());
}

TEST_F(MeshRouting, AbsentLibraryIsTriedOnce) {
  lw::records::testing::ResetMeshRouting(folder_.string());
  QornLibClient c;
  Request(&c, "DATI", 2);
  EXPECT_EQ(0u, RouteThroughMesh(c, nullptr));
  InstallStub();  // appearing later changes nothing: the failure is remembered
  EXPECT_EQ(0u, RouteThroughMesh(c, nullptr));
  EXPECT_EQ(1, lw::records::testing::MeshLoadAttempts());
}

TEST_F(MeshRouting, LibraryOthersCouldChangeIsRefused) {
  for (fs::perms extra : {fs::perms::others_write, fs::perms::group_write}) {
    InstallStub(fs::perms::owner_read | fs::perms::owner_write | extra);
    // Forgets the refusal from the previous turn; otherwise the second permission would be turned
    // down by the remembered failure without being examined.
    lw::records::testing::ResetMeshRouting(folder_.string());
    QornLibClient c;
    Request(&c, "DATI", 2);
    EXPECT_EQ(0u, RouteThroughMesh(c, nullptr));
    EXPECT_EQ(1, lw::records::testing::MeshLoadAttempts());
  }
}

TEST_F(MeshRouting, AnswersOfTheLibrary) {
  const std::string path = InstallStub();
  lw::records::testing::ResetMeshRouting(folder_.string());
  QornLibClient reference;
  StaleReply(&reference);
  // Read back through a client rather than taken from the raw bytes, so both sides of the later
  // comparison pass through SetReply.
  const std::string stale = Reply(&reference);

  // Modes 0 and 6 keep the old reply, with code 17 reported as not routed and code 0 as routed.
  // Modes 1, 4 and 5 replace it: two end with an empty reply, and mode 4 with exactly the 8192
  // bytes of the caller's buffer.
  struct Case {
    i32 mode;
    u32 routed;
    i32 code;
    bool replyKept;
    i32 replyLength;  // when not kept
  } cases[] = {
      {0, 0, 17, true, 0},
      {1, 1, 1, false, 0},
      {4, 1, 1, false, internal::kReplyBufferSize},
      {5, 1, 1, false, 0},
      {6, 1, 0, true, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    QornLibClient c;
    Request(&c, "DATS", k.mode);
    StaleReply(&c);
    // A value the stub returns in none of these cases, so a result left unwritten would show, even
    // for mode 0 where nothing is routed.
    i32 result = -1;
    EXPECT_EQ(k.routed, RouteThroughMesh(c, &result));
    EXPECT_EQ(k.code, result);
    if (k.replyKept) {
      EXPECT_EQ(stale, Reply(&c));
    } else {
      EXPECT_EQ(k.replyLength, c.GetRxLength());
    }
  }
  // Five routings share one load.
  EXPECT_EQ(1, lw::records::testing::MeshLoadAttempts());
  EXPECT_EQ(1, FreedCount(path));  // the block the library put in place of the reply at 17
}

TEST_F(MeshRouting, EnvelopeNamesTheRequestAndItsHost) {
  InstallStub();
  lw::records::testing::ResetMeshRouting(folder_.string());
  QornLibHostDescription host;
  std::strcpy(host.connection.hostName, "store1");
  host.connection.port = 8209;

  // Mode 2 answers with the envelope itself. An empty DATI name leaves field 106 out, while OTHR
  // gets "?" although its field 3 holds "x".
  struct Case {
    const char* tag;
    u32 nameField;
    const char* name;
    bool withHost;
    std::vector<Row> rows;
  } cases[] = {
      {"DATI", 8, "", false, {{105, 's', "DATI", ""}}},
      {"DATI", 8, "items", false, {{105, 's', "DATI", ""}, {106, 's', "items", ""}}},
      {"BUCK", 3, "bucket", false, {{105, 's', "BUCK", ""}, {106, 's', "bucket", ""}}},
      {"OTHR", 3, "x", true, {{105, 's', "OTHR", ""}, {106, 's', "?", ""}, {220, 's', "", ""}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tag);
    QornLibClient c;
    Request(&c, k.tag, 2);
    c.AddCString(k.nameField, k.name);
    if (k.withHost) c.SetHost(&host);
    ASSERT_EQ(1u, RouteThroughMesh(c, nullptr));
    std::string envelope = Reply(&c);
    ASSERT_GE(envelope.size(), 8u);
    EXPECT_EQ("QERQ", envelope.substr(0, 4));
    // The first 8 bytes are the tag and the length word; fields start after them.
    auto rows = rectest::RowsOf(c.GetRxBuffer() + 8, c.GetRxBuffer() + c.GetRxLength());
    if (k.withHost) {
      ASSERT_EQ(3u, rows.size());
      EXPECT_EQ(0, rows[2].text.compare(0, 4, "QLHO"));
      // Field 220 carries a whole host record. Only its tag is compared, then the text is emptied
      // to match the expected row.
      rows[2].text.clear();
    }
    EXPECT_EQ(k.rows, rows);
  }
}

TEST_F(MeshRouting, RuleRecordIsBuiltOnceWithItsExecutor) {
  const std::string path = InstallStub();
  lw::records::testing::ResetMeshRouting(folder_.string());
  QornLibHostDescription exec;
  std::strcpy(exec.connection.hostName, "meshhost");
  exec.connection.port = 9000;
  rule_.ExecFlag = 1;
  rule_.Exec = &exec;
  // The stub may still be loaded from an earlier test in this process, with its counter kept, so
  // only the difference counts.
  const int freedBefore = FreedCount(path);
  // The port becomes 1 after the first round, yet the second round must still find 9000 in the
  // kept record.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    QornLibClient c;
    Request(&c, "DATS", 3);
    i32 result = 0;
    ASSERT_EQ(1u, RouteThroughMesh(c, &result));
    EXPECT_EQ(2, result);
    EXPECT_EQ("RULE", Reply(&c).substr(0, 4));
    auto rows = rectest::RowsOf(c.GetRxBuffer() + 8, c.GetRxBuffer() + c.GetRxLength());
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ((Row{121, 'E', "77", ""}), rows[0]);
    EXPECT_EQ((std::vector<Row>{{120, 's', "meshhost", ""}, {122, 'E', "9000", ""}}),
              rectest::EmbeddedRows(rule_.Record, 0));
    exec.connection.port = 1;  // the record is kept: later changes of the rule do not show
  }
  // One library-owned reply block is given back per round.
  EXPECT_EQ(freedBefore + 2, FreedCount(path));
}

}  // namespace
