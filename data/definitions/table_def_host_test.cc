// Definitions fetched from the data-server fixture over a TCP host: the bytes on the wire, the reply
// parsed, the copies the host keeps; and a host whose spec names a definition folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "data/definitions/host_table_defs.h"
#include "data/definitions/table_def.h"
#include "data/folders/dmeg_handler.h"
#include "data/testing/data_test_wiring.h"
#include "records/client/qorn_lib_client.h"
#include "transport/client_transact.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"

namespace lw::data {
namespace {

using transport::testing::DataServerProcess;

constexpr const char* kTableDefHostSeed =
    "CREATE TABLE items(code TEXT, qty INTEGER, price REAL);\n"
    "CREATE TABLE zn_meta(tbl, col, min, max, key, domain);\n"
    "INSERT INTO zn_meta VALUES('items', 'qty', 1, 100, 1, 4);\n"
    "CREATE TABLE zn_gid(tbl, w0, w1, w2, w3, w4, w5, w6, w7, flags);\n"
    "INSERT INTO zn_gid VALUES('items', 1, 2, 3, 4, 5, 6, 7, 8, 3);\n"
    "CREATE TABLE zn_present(tbl, prompt);\n"
    "INSERT INTO zn_present VALUES('items', 'Items');\n"
    "CREATE TABLE zn_rel(tbl, text3, number4, text5);\n"
    "INSERT INTO zn_rel VALUES('items', 'stock', 2, 'code');\n"
    "CREATE TABLE zn_tvch(tbl, f20, f21, text3, text4, text30);\n"
    "INSERT INTO zn_tvch VALUES('items', 1, 2, 'a', 'b', 'c');\n";

class DefinitionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(server_.File("seed.sql")) << kTableDefHostSeed;
    ASSERT_TRUE(server_.Start({"--handler", "sqlite", "--seed", server_.File("seed.sql")}));
    host_ = transport::QornLibHost::Create(server_.Spec().c_str(), 0, nullptr);
  }
  void TearDown() override { host_->Delete(); }
  // The request records the server received, back to back.
  std::vector<unsigned char> Requests() { return server_.Bytes("requests"); }

  DataServerProcess server_;
  transport::QornLibHost* host_ = nullptr;
};

TEST_F(DefinitionServer, FetchByNameOnHostSendsField18AndKeepsNewestCopies) {
  QornLibTableDef def;
  def.FetchByNameOnHost("items", host_);
  ASSERT_TRUE(server_.WaitFor("request DMET"));
  const std::vector<unsigned char> expected = {0x44, 0x4D, 0x45, 0x54, 0x10, 0x00, 0x00, 0x00,
                                               0x74, 0x12, 0x05, 0x69, 0x74, 0x65, 0x6D, 0x73};
  EXPECT_EQ(Requests(), expected);
  ASSERT_EQ(def.ColumnCount(), 3);
  EXPECT_STREQ(def.ColumnAt(0)->GetName(), "code");
  EXPECT_EQ(def.ColumnAt(1)->GetKind(), 1);
  EXPECT_EQ(def.ColumnAt(1)->GetMinimum(), 1);
  ASSERT_NE(def.GetPresentation(), nullptr);
  EXPECT_STREQ(def.GetPresentation()->GetText(30), "Items");
  ASSERT_EQ(def.RelationshipCount(), 1);
  EXPECT_EQ(def.RelationshipAt(0)->GetNumber4(), 2);
  ASSERT_EQ(def.TVCHCount(), 1);
  EXPECT_STREQ(def.TVCHAt(0)->GetText(30), "c");

  const QornLibTableDef* first = FindTableDef(host_, "items");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ColumnCount(), 3);
  QornLibTableDef again;
  again.FetchByNameOnHost("items", host_);
  const QornLibTableDef* second = FindTableDef(host_, "items");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first) << "the newer copy is found";
  EXPECT_EQ(first->ColumnCount(), 3) << "the older copy is still there, unchanged";
  EXPECT_EQ(FindTableDef(host_, "Items"), nullptr) << "the lookup is exact";

  QornLibTableDef empty;
  empty.FetchByNameOnHost("", host_);
  EXPECT_EQ(server_.Count("request DMET"), 2);
}

TEST_F(DefinitionServer, FetchByGlobalIdSendsFortyEightBytesAndReadsTheGroup) {
  const i32 id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  QornLibTableDef def;
  def.FetchByGlobalId(id, host_);
  ASSERT_TRUE(server_.WaitFor("request DMET"));
  const std::vector<unsigned char> sent = Requests();
  ASSERT_EQ(sent.size(), 48u);
  EXPECT_EQ(sent[4], 48);
  EXPECT_EQ(sent[8], '8');
  EXPECT_EQ(sent[9], 0x0E);
  EXPECT_EQ(sent[10], 1);
  EXPECT_EQ(sent[10 + 28], 8);
  const std::vector<unsigned char> tail(sent.end() - 6, sent.end());
  EXPECT_EQ(tail, (std::vector<unsigned char>{'E', 0x14, 0x10, 0, 0, 0}));
  EXPECT_STREQ(def.GetName(), "items");
  EXPECT_EQ(def.GetGlobalId()[7], 8);
  EXPECT_EQ(def.FlagBit0(), 1);
  EXPECT_EQ(def.FlagBit1(), 1);
  EXPECT_EQ(def.ColumnCount(), 3);
  EXPECT_NE(FindTableDef(host_, "items"), nullptr);
}

TEST_F(DefinitionServer, AnUnknownTableGivesNoColumns) {
  QornLibTableDef def;
  def.FetchByNameOnHost("nothing", host_);
  EXPECT_EQ(def.ColumnCount(), 0);
}

TEST_F(DefinitionServer, AFailedSendChangesNothingAndKeepsNoCopy) {
  server_.Stop(SIGKILL);
  QornLibTableDef def;
  def.FetchByNameOnHost("items", host_);
  EXPECT_EQ(def.ColumnCount(), 0);
  EXPECT_EQ(FindTableDef(host_, "items"), nullptr);
}

TEST(DefinitionFolderRoad, AHostWithADefinitionFolderLoadsItAndSendsNothing) {
  DataServerProcess server;
  ASSERT_TRUE(server.Start({}));
  std::ofstream(server.File("a.def")) << "f10=alpha\nfield=one\n";
  std::ofstream(server.File("b.def")) << "f10=beta\nfield=two\n";
  const std::string spec = "host(" + server.Spec() + ") dmeg(" + server.dir() + "/*.def)";
  transport::QornLibHost* host = transport::QornLibHost::Create(spec.c_str(), 0, nullptr);
  QornLibTableDef def;
  def.FetchByNameOnHost("items", host);
  EXPECT_EQ(def.ColumnCount(), 0);
  records::QornLibClient c(host);
  c.StartRecord("DMET");
  EXPECT_EQ(transport::Transact(&c, nullptr, nullptr), 0);
  EXPECT_EQ(server.Count("hello 2") + server.Count("hello 3") + server.Count("probe"), 0) << "no connection";
  transport::HostSpecDefinitionPart* part = host->spec().definition();
  ASSERT_NE(part, nullptr);
  auto* handler = dynamic_cast<QornLibDmegHandler*>(part->handler.get());
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(handler->IsLoaded());
  ASSERT_EQ(handler->Count(), 2);
  EXPECT_STREQ(handler->At(0)->GetName(), "alpha");
  host->Delete();
}

}  // namespace
}  // namespace lw::data
