// Recordsets against the data-server fixture process (SQLite behind it) over the TCP host road, and over
// a pipe: the requests of each mode byte by byte, the rows of both answer forms, error answers, the step
// query and its reference-data cache, and changes that must alter exactly the rows they name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/definitions/table_def.h"
#include "data/recordset/qorn_lib_recordset.h"
#include "data/refcache/reference_cache_file.h"
#include "data/testing/data_test_wiring.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/request/request_desc.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/values/field_value.h"
#include "platform/shared_memory.h"
#include "records/client/definition_record.h"
#include "records/codec/field_iterator.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"
#include "transport/testing/pipe_server_process.h"

namespace lw::data {
namespace {

using foundation::FieldValue;
using transport::testing::DataServerProcess;
using Bytes = std::vector<unsigned char>;

// Transacts without a billboard read the slot table, which makes this process's segment.
class ServerSlotTableCleanup : public ::testing::Environment {
 public:
  // Runs once after the last test of the program. Both names are unlinked because the segment
  // would otherwise outlive the process; a name that does not exist is no error here, so the
  // results are discarded.
  void TearDown() override {
    char name[128];
    foundation::JovpIndex::GlobalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    foundation::JovpIndex::LocalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
  }
};
// Registration happens during static initialisation, before main runs the tests. GoogleTest takes
// ownership of the object, so it must not be deleted here, and nothing reads the pointer.
[[maybe_unused]] ::testing::Environment* const g_serverCleanup = ::testing::AddGlobalTestEnvironment(new ServerSlotTableCleanup);

constexpr const char* kRecordsetServerSeed =
    "CREATE TABLE zn.items(code TEXT, qty INTEGER, price REAL);\n"
    "INSERT INTO zn.items VALUES('a1', 1, 1.5), ('b2', 2, 2.5), ('c3', 3, 3.5);\n"
    "CREATE TABLE zn.plain(n INTEGER);\n"
    "INSERT INTO zn.plain VALUES(1), (2);\n"
    "CREATE TABLE zn_meta(tbl, col, min, max, key, domain);\n"
    "INSERT INTO zn_meta VALUES('items', 'code', NULL, NULL, 1, NULL), ('items', 'qty', 1, 100, 0, NULL),"
    " ('stock', 'qty', 1, 100, 0, NULL);\n"
    "CREATE TABLE zn_bucket(name, tbl);\n"
    "INSERT INTO zn_bucket VALUES('shelf', 'items');\n"
    // A reference table, in the server's main schema, with its global id.
    "CREATE TABLE stock(code TEXT, qty INTEGER, price REAL);\n"
    "INSERT INTO stock VALUES('a1', 1, 1.5), ('b2', 2, 2.5), ('c3', 3, 3.5);\n"
    "CREATE TABLE zn_gid(tbl, w0, w1, w2, w3, w4, w5, w6, w7, flags);\n"
    "INSERT INTO zn_gid VALUES('stock', 11, 12, 13, 14, 15, 0, 17, 18, 0);\n";

// Must equal the words w0 to w7 of the zn_gid row in the seed; the cache file name and the step's
// id are both made from it.
constexpr i32 kStockId[8] = {11, 12, 13, 14, 15, 0, 17, 18};

// The records of a byte stream laid back to back.
std::vector<Bytes> Records(const Bytes& all, const char* tag = nullptr) {
  // Walks the log by the length at byte 4 of each record, which counts the 8 header bytes too: a
  // record of length 20 puts the next one 20 bytes on. A length below 8 would never advance and
  // one past the end would read outside the buffer, so either stops the walk.
  std::vector<Bytes> out;
  for (size_t at = 0; at + 8 <= all.size();) {
    const u32 length = foundation::LoadU32(all.data() + at + 4);
    if (length < 8 || at + length > all.size()) break;
    // A null tag keeps every record; otherwise the first 4 bytes must match.
    if (!tag || std::memcmp(all.data() + at, tag, 4) == 0) out.emplace_back(all.begin() + at, all.begin() + at + length);
    at += length;
  }
  return out;
}

struct Field {
  u32 id;
  u8 type;
  std::string data;
};

// Copies each field's data out of the record, so the result stays valid after the record's bytes
// are gone.
std::vector<Field> Fields(const Bytes& record) {
  std::vector<Field> out;
  records::FieldIterator it(records::DefinitionRecordFields(record.data(), static_cast<i32>(record.size())));
  records::FieldView f;
  while (it.Next(&f)) {
    out.push_back({f.id, f.type, std::string(reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.length))});
  }
  return out;
}

// Takes the bytes in the machine's own order, which on a little-endian machine gives 03 00 00 00
// for 3, the form the sent fields are compared with.
std::string Le32(i32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Each test calls Start itself, because the server's options differ from test to test and are
// fixed when the process starts. The host made there is shared by the recordsets of the test and
// deleted in TearDown.
class RecordsetServer : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra = {}) {
    // The temporary stream is closed at the end of this statement, so the seed is on disk before
    // the server process reads it.
    std::ofstream(server_.File("seed.sql")) << kRecordsetServerSeed;
    std::vector<std::string> args = {"--handler", "sqlite", "--seed", server_.File("seed.sql")};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start(args));
    host_ = transport::QornLibHost::Create(server_.Spec().c_str(), 0, nullptr);
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    // host_ is still null when Start failed early or was not reached.
    if (host_) host_->Delete();
    // The fixture refuses (and logs) an edit or delete without key values: no client may send one.
    for (const std::string& e : server_.Events()) EXPECT_EQ(e.rfind("refused", 0), std::string::npos) << e;
  }
  // The log holds all requests since the server started, not those since the last call, so
  // expected counts add up over a test.
  std::vector<Bytes> Sent(const char* tag) { return Records(server_.Bytes("requests"), tag); }
  // The codes of the table as they stand, through a second recordset.
  std::string Table(const char* sql = "select code, qty from zn.items order by code") {
    // Sends an "SQL1" request of its own. A test that counts "SQL1" records must therefore do so
    // before calling Table.
    QornLibRecordset rs(QornLibRecordset::kSql, sql);
    rs.SetHost(host_);
    std::string out;
    for (; !rs.IsEof(); rs.MoveNext()) {
      char code[32];
      rs.GetText("code", code, sizeof code);
      out += std::string(code) + "=" + std::to_string(rs.GetLong("qty")) + " ";
    }
    return out;
  }
  // The host's copy of the items definition (name lookups and key columns of changes use it).
  void KeepDefinition() {
    QornLibTableDef def;
    def.FetchByNameOnHost("items", host_);
    // A short definition would leave the change tests without names or keys, so it is caught here
    // instead of in a puzzling later failure.
    ASSERT_EQ(def.ColumnCount(), 3);
  }

  DataServerProcess server_;
  transport::QornLibHost* host_ = nullptr;
};

TEST_F(RecordsetServer, SqlModesSendTheirFieldsAndStepEveryRow) {
  Start();
  // Environment 7 and the label are given to show that they do not appear among the record's
  // fields; the parameters do, as field 18.
  QornLibRecordset rs(QornLibRecordset::kSql, "select code, qty, price from zn.items order by code", "label", nullptr,
                      7, "p=1");
  rs.SetHost(host_);
  rs.SetTableName("items");
  std::string seen;
  for (; !rs.IsEof(); rs.MoveNext()) {
    char code[16];
    rs.GetText("code", code, sizeof code);
    // std::to_string writes six decimals, hence 1.500000 for 1.5 in the expected text. The price
    // is read by index and the others by name, which covers both lookups.
    seen += std::string(code) + ":" + std::to_string(rs.GetLong("qty")) + ":" + std::to_string(rs.GetDouble(2)) + " ";
  }
  EXPECT_EQ(seen, "a1:1:1.500000 b2:2:2.500000 c3:3:3.500000 ");
  // The index counts the step that found the end, so three rows leave it at 3.
  EXPECT_EQ(rs.GetRowIndex(), 3);
  EXPECT_EQ(rs.ColumnCount(), 3);
  char name[QornLibRecordset::kColumnNameSize];
  ASSERT_EQ(rs.ColumnName(2, name), 1);
  EXPECT_STREQ(name, "price");
  EXPECT_EQ(rs.HasColumn("QTY"), 1);
  EXPECT_EQ(rs.MoveTo(3), 1) << "the current row, even at the end";
  EXPECT_EQ(rs.GetLong("missing"), 0) << "no such column: the null conversion";
  EXPECT_EQ(rs.MoveTo(1), 0) << "an earlier row";

  QornLibRecordset editable(QornLibRecordset::kSqlEditable, "");
  editable.SetHost(host_);
  EXPECT_EQ(editable.IsEof(), 1) << "an empty statement has no rows";

  const std::vector<Bytes> sent = Sent("SQL1");
  // One request for each of the two recordsets: neither stepping nor the refused MoveTo sent
  // anything.
  ASSERT_EQ(sent.size(), 2u);
  const std::vector<Field> first = Fields(sent[0]);
  // Fields are checked by position, so a changed order in FetchSql fails here even when the
  // contents are right.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].id, 19u);
  EXPECT_EQ(first[0].data, "select code, qty, price from zn.items order by code");
  EXPECT_EQ(first[1].id, 18u);
  EXPECT_EQ(first[1].data, "p=1");
  EXPECT_EQ(first[2].id, 26u);
  EXPECT_EQ(first[2].data, "items");
  const std::vector<Field> second = Fields(sent[1]);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].id, 19u);
  EXPECT_EQ(second[0].data, "") << "an empty SQL text still goes";
  EXPECT_EQ(second[1].id, 24u);
  EXPECT_EQ(second[1].type, 'E');
  // kSqlEditable differs from kSql on the wire by this one field, a long holding 3.
  EXPECT_EQ(second[1].data, Le32(3));
}

// Both answer forms give every row once, and the end after the last.
TEST_F(RecordsetServer, TypedGettersConvertTheRowsValues) {
  Start();
  QornLibRecordset rs(QornLibRecordset::kSql, "select code, qty, price, '2021-03-04' as day from zn.items where qty = 2");
  rs.SetHost(host_);
  ASSERT_EQ(rs.IsEof(), 0);
  // Both sides are compared as text, so the check covers the way from REAL through text into the
  // decimal type.
  EXPECT_EQ(rs.GetDecimal("price").ToString(), foundation::RDecimal64(2.5).ToString());
  EXPECT_STREQ(rs.GetString("code").GetText(), "b2");
  EXPECT_STREQ(rs.GetString(0).GetText(), "b2");
  EXPECT_EQ(rs.GetLong("nothing", "QTY"), 2) << "the second name when the first finds no column";
  EXPECT_EQ(rs.GetDateTime("nothing").Get().year, 0) << "no column: a zero date";
  // Field 5 holds the number 2 and field 6 the text "b2". The row has qty 2 and code b2, so just
  // the crossed pair, code against field 5, must differ.
  records::QornLibClient other;
  other.StartRecord("DATS");
  other.AddLong(5, 2);
  other.AddCString(6, "b2");
  EXPECT_EQ(rs.ColumnEquals("qty", &other, 5), 1);
  EXPECT_EQ(rs.ColumnEquals("code", &other, 6), 1);
  EXPECT_EQ(rs.ColumnEquals("code", &other, 5), 0);
}

TEST_F(RecordsetServer, CollectionAnswersStepExactlyTheirRows) {
  // Makes the server answer with "DATC" collections, which sends the client down ReadCollections
  // instead of the reply sets.
  Start({"--sql-form", "datc"});
  QornLibRecordset rs(QornLibRecordset::kSql, "select code, qty from zn.items where qty >= 2 order by code");
  rs.SetHost(host_);
  ASSERT_EQ(rs.IsEof(), 0);
  // Known before stepping, because the count comes with the first collection.
  EXPECT_EQ(rs.GetRowCount(), 2);
  std::string seen;
  for (; !rs.IsEof(); rs.MoveNext()) {
    char code[16];
    rs.GetText("code", code, sizeof code);
    seen += std::string(code) + "=" + std::to_string(rs.GetLong("qty")) + " ";
  }
  EXPECT_EQ(seen, "b2=2 c3=3 ");
  EXPECT_EQ(rs.ColumnCount(), 2);
  // The loop left the index at 2. Row 5 lies beyond the count of 2, so it is refused without a
  // step.
  EXPECT_EQ(rs.MoveTo(5), 0) << "past a known row count";

  QornLibRecordset none(QornLibRecordset::kSql, "select code from zn.items where qty > 99");
  none.SetHost(host_);
  EXPECT_EQ(none.IsEof(), 1) << "a collection of 0 rows is empty";
}

TEST_F(RecordsetServer, ErrorAnswersLeaveAnEmptyRecordsetWithTheReasons) {
  struct Case {
    const char* option;
    const char* value;
    i32 logical, base, os;
  };
  // The first case has no codes at all: the "QERR" text alone must end the recordset. The others
  // also bring codes through the error block, and the last one gets its logical error 1 without
  // receiving a reply.
  const Case cases[] = {{"--fault", "qerr", 0, 0, 0},
                        {"--fault", "qoer", 7, 8, 9},
                        {"--fault", "text500", 3, 0, 0},
                        {"--mode", "drop", 1, 0, 0}};  // the connection closes without a reply
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case needs a process of its own, as the fault is chosen at start. The fixture's server_
    // stays unused until the loop is done.
    DataServerProcess server;
    std::ofstream(server.File("seed.sql")) << kRecordsetServerSeed;
    ASSERT_TRUE(server.Start({"--handler", "sqlite", "--seed", server.File("seed.sql"), c.option, c.value}));
    transport::QornLibHost* host = transport::QornLibHost::Create(server.Spec().c_str(), 0, nullptr);
    QornLibRecordset rs(QornLibRecordset::kSql, "select code from zn.items");
    rs.SetHost(host);
    EXPECT_EQ(rs.IsEof(), 1);
    // FirstRow, which would set the index to 0, is not reached after an error.
    EXPECT_EQ(rs.GetRowIndex(), -1) << "no row was reached";
    EXPECT_EQ(rs.GetErrorBlock().LogicalError, c.logical);
    EXPECT_EQ(rs.GetErrorBlock().BaseError, c.base);
    EXPECT_EQ(rs.GetErrorBlock().OsError, c.os);
    host->Delete();
  }
  // An SQL error of the server.
  Start();
  QornLibRecordset bad(QornLibRecordset::kSql, "select nothing from zn.missing");
  bad.SetHost(host_);
  EXPECT_EQ(bad.IsEof(), 1);
  // The failing statement brings the same logical error as the dropped connection, so this code
  // alone does not tell the two apart.
  EXPECT_EQ(bad.GetErrorBlock().LogicalError, 1);
}

TEST(RecordsetTimeout, AReceiveTimeOutEndsTheRecordsetAndSetsTheLastSendFlag) {
  DataServerProcess server;
  std::ofstream(server.File("seed.sql")) << kRecordsetServerSeed;
  // In this mode the server takes the request and does not answer, so the receive timeout is what
  // ends the wait.
  ASSERT_TRUE(server.Start({"--handler", "sqlite", "--seed", server.File("seed.sql"), "--mode", "silent"}));
  transport::QornLibHost* host = transport::QornLibHost::Create(server.Spec().c_str(), 0, nullptr);
  QornLibRecordset rs(QornLibRecordset::kSql, "select code from zn.items");
  rs.SetHost(host);
  // A positive option is the receive timeout, and FetchSql hands it to the request before sending;
  // the last check reads it back from there.
  rs.SetOption(1);
  EXPECT_EQ(rs.IsEof(), 1);
  // Comes from bit 0 of the request's status, copied when Transact fails.
  EXPECT_EQ(rs.LastSendFlag(), 1);
  EXPECT_EQ(rs.Request().GetReceiveTimeout(), 1);
  host->Delete();
}

TEST_F(RecordsetServer, AnAnswerOfMoreColumnsThanReplySlotsIsReadWithinItsBytes) {
  // The server answers with 833 columns regardless of the statement sent.
  Start({"--fault", "wide"});
  QornLibRecordset rs(QornLibRecordset::kSql, "select 1");
  rs.SetHost(host_);
  ASSERT_EQ(rs.IsEof(), 0);
  // The last column, index 832 and name c832, is then read by index and by name, so both lookups
  // must reach the far end of the answer.
  EXPECT_EQ(rs.ColumnCount(), 833);
  EXPECT_EQ(rs.GetLong(832), 1);
  EXPECT_EQ(rs.GetLong("c832"), 1);
  // The answer has a single row, so one step must reach the end.
  rs.MoveNext();
  EXPECT_EQ(rs.IsEof(), 1);
}

TEST_F(RecordsetServer, TableSelectTakesAPlainIdentifierOnly) {
  Start();
  QornLibRecordset rs(QornLibRecordset::kTable, "items");
  rs.SetHost(host_);
  i32 rows = 0;
  for (; !rs.IsEof(); rs.MoveNext()) ++rows;
  EXPECT_EQ(rows, 3);
  const std::vector<Bytes> sent = Sent("SQL1");
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<Field> f = Fields(sent[0]);
  // Just the statement and the limit are sent; table mode adds neither parameters nor field 26.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].data, "select * from zn.items");
  EXPECT_EQ(f[1].id, 20u);
  // The limit was not set and goes out as -1, which is four 0xFF bytes.
  EXPECT_EQ(f[1].data, std::string(4, '\xFF'));

  // The flow counter may already hold refusals from elsewhere in the process, so the test compares
  // a difference. Before a first refusal there may be no record; the zeroed snapshot then stands
  // for a count of 0.
  exchange::FlowRecordSnapshot before{};
  exchange::GetFlowRecord(kFlowRecordsetTableRefused, 0, exchange::kFlowKindNone, &before);
  // Each entry breaks the rule of a plain identifier in another way: added conditions, comment
  // signs, a second statement, a schema prefix, an empty name, a space and a union.
  const char* hostile[] = {"items where 1=1", "items--", "items;delete from zn.items", "zn.items", "", "it ems",
                           "items union select * from zn.plain"};
  for (const char* name : hostile) {
    SCOPED_TRACE(name);
    QornLibRecordset refused(QornLibRecordset::kTable, name);
    refused.SetHost(host_);
    EXPECT_EQ(refused.IsEof(), 1);
    // The detail text is what distinguishes a refusal from a table that merely has no rows.
    EXPECT_NE(refused.GetErrorBlock().DetailText, nullptr);
  }
  QornLibRecordset none(QornLibRecordset::kTable, nullptr);
  none.SetHost(host_);
  EXPECT_EQ(none.IsEof(), 1);
  // Still the one request of the accepted name. Checked before Table below, which sends an "SQL1"
  // request itself.
  EXPECT_EQ(Sent("SQL1").size(), 1u) << "nothing refused reached the server";
  exchange::FlowRecordSnapshot after{};
  ASSERT_TRUE(exchange::GetFlowRecord(kFlowRecordsetTableRefused, 0, exchange::kFlowKindNone, &after));
  // Seven names from the list and the null name.
  EXPECT_EQ(after.count - before.count, 8);
  EXPECT_EQ(Table(), "a1=1 b2=2 c3=3 ");
}

TEST_F(RecordsetServer, BucketAndStemSendTheirStepsAsConditions) {
  Start();
  // Declared before the recordsets that use them, since AddStep keeps the pointers and the request
  // is written later, at the first IsEof.
  QornLibQueryStep qty, code;
  // A step's text is column, operator and value, separated by commas.
  ASSERT_EQ(qty.ParseText("qty,=,2"), 1);
  ASSERT_EQ(code.ParseText("code,=,b2"), 1);
  QornLibRecordset bucket(QornLibRecordset::kBucket, "shelf");
  bucket.SetHost(host_);
  bucket.AddStep(&qty);
  bucket.AddStep(&code);
  bucket.AddField7Text("seven-a");
  bucket.AddField7Text("seven-b");
  bucket.AddField9Text("nine");
  bucket.SetField12Text("twelve");
  // Both conditions, qty 2 and code b2, fit the same single row, so one step afterwards must reach
  // the end.
  ASSERT_EQ(bucket.IsEof(), 0);
  EXPECT_EQ(bucket.GetLong("qty"), 2);
  bucket.MoveNext();
  EXPECT_EQ(bucket.IsEof(), 1);

  const std::vector<Bytes> sent = Sent("BUCK");
  ASSERT_EQ(sent.size(), 1u);
  std::string shape;
  for (const Field& f : Fields(sent[0])) {
    // Embedded records are shown as "+" with their tag, text fields as number and content, other
    // types by number alone. The long at 20 therefore prints without a value and is checked
    // separately.
    shape += f.id == records::kFieldIdEmbedded ? "+" + f.data.substr(0, 4) : std::to_string(f.id);
    shape += f.type == 's' || f.type == 't' ? "=" + f.data : "";
    shape += " ";
  }
  // Field 7 appears twice, in the order of the calls: repeated fields are kept as they are and not
  // merged.
  EXPECT_EQ(shape, "3=shelf 20 +STEP +STEP 7=seven-a 7=seven-b 9=nine 12=twelve ");
  EXPECT_EQ(Fields(sent[0])[1].data, Le32(-1));

  QornLibQueryStep three;
  ASSERT_EQ(three.ParseText("qty,=,3"), 1);
  // The environment 5 is set on the request but is not one of the three fields counted below.
  QornLibRecordset stem(QornLibRecordset::kStem, "items", nullptr, nullptr, 5);
  stem.SetHost(host_);
  stem.AddStep(&three);
  ASSERT_EQ(stem.IsEof(), 0);
  char text[16];
  stem.GetText("code", text, sizeof text);
  EXPECT_STREQ(text, "c3");
  const std::vector<Bytes> stems = Sent("STEM");
  ASSERT_EQ(stems.size(), 1u);
  const std::vector<Field> f = Fields(stems[0]);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].id, 20u);
  EXPECT_EQ(f[0].data, "items");
  EXPECT_EQ(f[1].id, 10u);
  // The kind field is the constant 4 that FetchStem writes, whatever the steps are.
  EXPECT_EQ(f[1].data, Le32(4));
  EXPECT_EQ(f[2].data.substr(0, 4), "STEP");
}

TEST_F(RecordsetServer, StepQueryChecksTheRangeThenLoadsTheCacheForTheStepFile) {
  Start();
  QornLibTableDef def;
  // Fetching through the host leaves the definition there, and with it the range 1 to 100 that the
  // step query is checked against.
  def.FetchByNameOnHost("stock", host_);
  ASSERT_EQ(def.ColumnCount(), 3);
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char folder[] = "/tmp/lwrscache-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  u8 id[32];
  // Stores the eight words as 32 little-endian bytes, the form in which the host variable named
  // after the table is set.
  for (i32 i = 0; i < 8; ++i) foundation::StoreU32(id + 4 * i, static_cast<u32>(kStockId[i]));
  host_->SetVariable("stock", id);

  QornLibRecordset outside(QornLibRecordset::kStepFile, nullptr);
  outside.SetHost(host_);
  outside.SetCacheFolder(folder);
  // 500 lies outside 1 to 100, so the query reports 1 and the recordset is at its end without a
  // request.
  EXPECT_EQ(outside.SetStepQuery("?stock,qty,=,500"), 1);
  EXPECT_EQ(outside.IsEof(), 1);
  EXPECT_EQ(outside.SetStepQuery("?stock,qty,="), 0) << "two commas";
  // Without the leading "?" the text is not taken as a step query.
  EXPECT_EQ(outside.SetStepQuery("items,qty,=,2"), 0);
  // Neither the refused value nor the two malformed texts may cause the table to be loaded.
  EXPECT_EQ(Sent("DATR").size(), 0u);
  EXPECT_EQ(Sent("SQL1").size(), 0u);

  QornLibRecordset rs(QornLibRecordset::kStepFile, nullptr);
  rs.SetHost(host_);
  rs.SetCacheFolder(folder);
  // 2 is within the range, so the call returns 0 and loads the table: one "DATR" request, after
  // which the file named by the global id exists.
  EXPECT_EQ(rs.SetStepQuery("?stock,qty,=,2"), 0);
  ASSERT_EQ(Sent("DATR").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(std::string(folder) + "/" + ReferenceCacheFileName(kStockId)));
  EXPECT_EQ(rs.SetStepQuery("?stock,qty,=,2"), 0);
  EXPECT_EQ(Sent("DATR").size(), 1u) << "the table is asked for once";

  QornLibQueryStep step;
  // The step carries the same id that names the cache file, so the step file mode reads the table
  // loaded above.
  step.SetGlobalId(kStockId);
  ASSERT_EQ(step.ParseText("qty,=,2"), 1);
  rs.AddStep(&step);
  ASSERT_EQ(rs.IsEof(), 0);
  EXPECT_EQ(rs.ColumnCount(), 3);
  char code[16];
  rs.GetText("code", code, sizeof code);
  EXPECT_STREQ(code, "b2");
  // Index 1 is qty, following the column order of the stock table.
  EXPECT_EQ(rs.GetLong(1), 2);
  rs.MoveNext();
  EXPECT_EQ(rs.IsEof(), 1);
  std::filesystem::remove_all(folder);
}

// Follows one edit from the fetched row to the changed table, checking the sent record on the way:
// the edit must name its row by key as well as by the statement's where text.
TEST_F(RecordsetServer, EditChangesExactlyTheNamedRow) {
  Start();
  KeepDefinition();
  QornLibRecordset rs(QornLibRecordset::kSqlEditable, "select code, qty from zn.items where qty=2 order by code");
  rs.SetHost(host_);
  rs.SetTableName("items");
  // Besides checking for a row, this performs the fetch, so that the edit starts on the row of b2.
  ASSERT_EQ(rs.IsEof(), 0);
  rs.BeginEdit();
  ASSERT_EQ(rs.GetChangeMode(), ChangeMode::kEdit);
  FieldValue twenty;
  twenty.SetLong(20);
  rs.SetValue("qty", &twenty);
  // GetValue looks at the set values before the answer, so 20 is seen before anything has been
  // sent.
  EXPECT_EQ(rs.GetLong("qty"), 20) << "the new value hides the answer's";
  char code[16];
  rs.GetText("code", code, sizeof code);
  EXPECT_STREQ(code, "b2") << "other columns still come from the answer";
  // Despite its name this call sends the change as well: the "DATI" record is in the server's log
  // right after it.
  rs.BuildWhere();

  const std::vector<Bytes> sent = Sent("DATI");
  ASSERT_EQ(sent.size(), 1u);
  std::string shape;
  for (const Field& f : Fields(sent[0])) {
    shape += std::to_string(f.id) + ":" + static_cast<char>(f.type);
    if (f.type == 's' || f.type == 'B') shape += "=" + f.data;
    if (f.type == 'E') shape += "=" + std::to_string(foundation::LoadI32(f.data.data()));
    shape += " ";
  }
  // Field 10 names the table and 15 holds the where text up to "order by", including the space
  // before it. The key column code goes with its current value b2 in 71, and qty with its new
  // value 20 in 73.
  EXPECT_EQ(shape, "10:s=items 15:s=qty=2  18:s=code 11:B=E 17:s=code 71:s=b2 70:s=qty 73:E=20 ");
  EXPECT_EQ(Table(), "a1=1 b2=20 c3=3 ");
  EXPECT_EQ(server_.Count("refused change without keys E"), 0);
}

TEST_F(RecordsetServer, EditSplitsTheWhereTextOutsideLiteralsAndInAnyCase) {
  Start();
  KeepDefinition();
  struct Case {
    const char* sql;
    const char* expected;
  };
  // The first statement has its keywords in capitals and no "order by". The second hides the word
  // where inside a quoted literal, which must not be taken for the clause. Both run against the
  // same server, so the 30 given to c3 is still there in the second result.
  const Case cases[] = {
      {"SELECT code, qty FROM zn.items WHERE qty = 3", "a1=1 b2=2 c3=30 "},
      {"select code, qty from zn.items where code = 'x where y' or qty = 1 order by code", "a1=30 b2=2 c3=30 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    QornLibRecordset rs(QornLibRecordset::kSqlEditable, c.sql);
    rs.SetHost(host_);
    // The change needs the table name apart from the statement, which is not searched for it.
    rs.SetTableName("items");
    ASSERT_EQ(rs.IsEof(), 0);
    rs.BeginEdit();
    FieldValue thirty;
    thirty.SetLong(30);
    rs.SetValue("qty", &thirty);
    rs.BuildWhere();
    EXPECT_EQ(Table(), c.expected);
  }
  const std::vector<Bytes> sent = Sent("DATI");
  ASSERT_EQ(sent.size(), 2u);
  // With nothing after the condition the text ends with the 3. The second one keeps the space in
  // front of "order by", as it is cut exactly where that clause begins.
  EXPECT_EQ(Fields(sent[0])[1].data, "qty = 3");
  EXPECT_EQ(Fields(sent[1])[1].data, "code = 'x where y' or qty = 1 ");
}

TEST_F(RecordsetServer, InsertThenDeleteLeaveTheTableAsExpected) {
  Start();
  KeepDefinition();
  // The condition is never true, so the answer has no rows and the insert does not start from an
  // existing one.
  QornLibRecordset insert(QornLibRecordset::kSqlEditable, "select code, qty from zn.items where 1=0");
  insert.SetHost(host_);
  insert.SetTableName("items");
  // Called for its side effect, the fetch; the result does not matter here.
  insert.IsEof();
  insert.BeginInsert();
  FieldValue code, qty, unchanged;
  code.SetString("d4");
  qty.SetLong(4);
  insert.SetValue("code", &code);
  insert.SetValue("qty", &qty);
  unchanged.SetLong(77);
  // Index 5 is beyond the answer's columns, and insert mode returns before the answer is read, so
  // the 77 must survive.
  insert.GetValue(5, &unchanged);
  EXPECT_EQ(unchanged.GetLong(), 77) << "insert mode reads nothing for a column not set";
  // Reading by name sets null first, so here the result is 0 and not an old value.
  EXPECT_EQ(insert.GetLong("price"), 0);
  insert.BuildWhere();
  EXPECT_EQ(Table(), "a1=1 b2=2 c3=3 d4=4 ");

  QornLibRecordset del(QornLibRecordset::kSqlEditable, "select code from zn.items where code = 'a1'");
  del.SetHost(host_);
  del.SetTableName("items");
  ASSERT_EQ(del.IsEof(), 0);
  // The key column code is among the selected columns, which lets the delete name its row by
  // value. It returns 1 and just a1 disappears.
  EXPECT_EQ(del.Delete(), 1);
  EXPECT_EQ(Table(), "b2=2 c3=3 d4=4 ");
  // One record for the insert and one for the delete: both kinds of change travel under the same
  // tag.
  EXPECT_EQ(Sent("DATI").size(), 2u);
}

TEST_F(RecordsetServer, ChangesWithoutKeyValuesNeverReachTheServer) {
  Start();
  KeepDefinition();
  // The key column is not among the answer's columns: the delete would name rows by its where text alone.
  QornLibRecordset missing(QornLibRecordset::kSqlEditable, "select qty from zn.items where qty = 3");
  missing.SetHost(host_);
  missing.SetTableName("items");
  ASSERT_EQ(missing.IsEof(), 0);
  // The error is thrown as a pointer. A try block is used because the block behind the pointer is
  // inspected and then has to be released.
  try {
    missing.Delete();
    // Reached when Delete returns normally, which would mean that a delete without key values had
    // been accepted.
    ADD_FAILURE() << "the delete went ahead";
  } catch (records::QornLibErrorBlock* thrown) {
    // Takes over the thrown block, so that it is freed when the handler ends, even if an
    // expectation fails.
    std::unique_ptr<records::QornLibErrorBlock> owned = AdoptErrorBlock(thrown);
    EXPECT_EQ(owned->LogicalError, QornLibRecordset::kChangeWithoutKeys);
    EXPECT_STREQ(owned->Routine, "BuildWhere");
  }
  // A table without key columns: nothing to delete by.
  QornLibRecordset keyless(QornLibRecordset::kSqlEditable, "select n from zn.plain");
  keyless.SetHost(host_);
  keyless.SetTableName("plain");
  ASSERT_EQ(keyless.IsEof(), 0);
  // A table without key columns gives 0 and does not throw, unlike a key column that is missing
  // from the answer.
  EXPECT_EQ(keyless.Delete(), 0);
  // Mode 1 is not edited.
  QornLibRecordset plainSql(QornLibRecordset::kSql, "select code, qty from zn.items");
  plainSql.SetHost(host_);
  plainSql.SetTableName("items");
  plainSql.IsEof();
  // BeginEdit has no effect in kSql mode: the change mode stays kNone and Delete reports 0.
  plainSql.BeginEdit();
  EXPECT_EQ(plainSql.GetChangeMode(), ChangeMode::kNone);
  EXPECT_EQ(plainSql.Delete(), 0);

  // None of the three attempts may have sent a change, and the tables below must still hold their
  // seeded rows.
  EXPECT_EQ(Sent("DATI").size(), 0u);
  EXPECT_EQ(Table(), "a1=1 b2=2 c3=3 ");
  // The aliases are needed because Table reads columns called code and qty, whatever the table is.
  EXPECT_EQ(Table("select n as code, n as qty from zn.plain"), "1=1 2=2 ");
}

// A recordset made for a served request's descriptor reaches the data server through the descriptor's
// pipe; the pipe carries replies unparsed, so the answer comes as collections.
TEST(RecordsetPipe, ADescriptorsPipeCarriesACollectionAnswer) {
  // Client and server have to agree on the folder the pipe lives in, so the server is given this
  // object's root. It is declared first and therefore outlives the server.
  transport::testing::TempRuntime runtime;
  DataServerProcess server;
  std::ofstream(server.File("seed.sql")) << kRecordsetServerSeed;
  // Each backslash is doubled for the compiler; the name itself starts with two backslashes and a
  // dot.
  constexpr char kPipe[] = "\\\\.\\pipe\\RecordsetPipe";
  ASSERT_TRUE(server.Start({"--handler", "sqlite", "--seed", server.File("seed.sql"), "--runtime-folder",
                            runtime.root(), "--pipe", kPipe}));
  exchange::QueryExchangeRequestDesc descriptor(42, kPipe);
  // No host is set: the pipe name and the environment both come from the descriptor, so the answer
  // can arrive by the pipe alone.
  QornLibRecordset rs(QornLibRecordset::kSql, "select code, qty from zn.items order by code", "pipe", &descriptor,
                      nullptr);
  std::string seen;
  for (; !rs.IsEof(); rs.MoveNext()) seen += std::to_string(rs.GetLong("qty"));
  // The three quantities 1, 2 and 3, joined in the order of the codes.
  EXPECT_EQ(seen, "123");
  EXPECT_EQ(rs.Request().GetEnvironment(), 42u);
  // The server's own log confirms that the request came over the pipe, and that it came once.
  EXPECT_EQ(server.Count("pipe request SQL1"), 1);
}

}  // namespace
}  // namespace lw::data
