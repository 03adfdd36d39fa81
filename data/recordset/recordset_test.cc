// Recordsets without a data-server process: rows from the caller's own collections, row records, the
// change record with no road at all, and name lookups through the exchange road counted at the fixture's
// dispatcher in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/recordset/qorn_lib_recordset.h"
#include "data/testing/data_test_wiring.h"
#include "data/testing/dispatcher_exchange.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/values/field_value.h"
#include "platform/shared_memory.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_holder.h"
#include "tools/data_server/dispatch/sqlite_dispatcher.h"

namespace lw::data {
namespace {

using foundation::FieldValue;
using records::QornLibClient;

// Removes the shared memory names once, after the last test of the program has finished, because
// gtest calls an Environment's TearDown a single time. Removing them per test would pull the names
// away while later tests may still use them.
class RecordsetSlotTableCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    // One buffer serves both names in turn, so each Unlink must come before the next name
    // overwrites it. The results are dropped on purpose: a failed unlink does not fail the run.
    char name[128];
    foundation::JovpIndex::GlobalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    foundation::JovpIndex::LocalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
  }
};
// Registered during static initialization, before the tests run. gtest takes ownership of the
// environment and deletes it, so the pointer is neither read nor freed here.
[[maybe_unused]] ::testing::Environment* const g_recordsetCleanup = ::testing::AddGlobalTestEnvironment(new RecordsetSlotTableCleanup);

// Builds one column in the order begin, append, finish, with the row count passed at the end: {5,
// 6, 7} finishes with 3. The tests hand the raw pointer straight to AddColumnCollection and never
// delete it themselves.
QornLibClientDATC* Column(const char* name, std::initializer_list<i32> values) {
  auto* c = new QornLibClientDATC();
  c->BeginWrite(name);
  for (i32 v : values) c->AppendLong(v);
  c->FinishWrite(static_cast<i32>(values.size()));
  return c;
}

TEST(RecordsetLocal, CallersCollectionsAreSteppedByTheirRowCount) {
  QornLibRecordset rs(QornLibRecordset::kSql, "unused");
  rs.AddColumnCollection(Column("qty", {5, 6, 7}));
  rs.AddColumnCollection(Column("price", {50, 60, 70}));
  rs.SetLocalRows(3);
  std::string seen;
  // Reads one column by name and the other by position. Position 1 is the second collection added,
  // so the first pass gives 5 and 50, written as "5/50 ".
  for (; !rs.IsEof(); rs.MoveNext()) seen += std::to_string(rs.GetLong("qty")) + "/" + std::to_string(rs.GetLong(1)) + " ";
  EXPECT_EQ(seen, "5/50 6/60 7/70 ");
  EXPECT_EQ(rs.ColumnIndex("PRICE"), 1);
  EXPECT_EQ(rs.ColumnIndex("nothing"), -1);
  FieldValue v;
  // Starts at 9 so that the null check proves GetValue wrote to v; a call that left v untouched
  // would still show 9.
  v.SetLong(9);
  rs.GetValue(5, &v);
  EXPECT_TRUE(v.IsNull()) << "a column past the collections reads null";

  QornLibRecordset empty(QornLibRecordset::kSql, "unused");
  // With zero rows the recordset is at its end from the start, and even row 0 is refused because 0
  // is not below the row count.
  empty.SetLocalRows(0);
  EXPECT_EQ(empty.IsEof(), 1);
  EXPECT_EQ(empty.MoveTo(0), 0);
}

TEST(RecordsetLocal, MoveToWalksForwardOnly) {
  QornLibRecordset rs(QornLibRecordset::kSql, "unused");
  rs.AddColumnCollection(Column("n", {1, 2, 3, 4}));
  rs.SetLocalRows(4);
  // Rows count from 0, so row 2 holds the third value, 3.
  EXPECT_EQ(rs.MoveTo(2), 1);
  EXPECT_EQ(rs.GetLong(0), 3);
  // Moving to the row already reached succeeds; only the earlier row 1 is refused.
  EXPECT_EQ(rs.MoveTo(2), 1);
  EXPECT_EQ(rs.MoveTo(1), 0);
  EXPECT_EQ(rs.MoveTo(4), 0) << "not below the row count";
  // The two refusals before this did not end the walk. Row 3 is the last of four, so a single
  // MoveNext from it reaches the end.
  EXPECT_EQ(rs.MoveTo(3), 1);
  rs.MoveNext();
  EXPECT_EQ(rs.IsEof(), 1);
}

TEST(RecordsetLocal, ColumnNamesAreCutToTheCallersBuffer) {
  // At 150 characters the name is longer than the caller's buffer, so it has to be cut.
  const std::string longName(150, 'n');
  QornLibRecordset rs(QornLibRecordset::kSql, "unused");
  auto* c = new QornLibClientDATC();
  c->BeginWrite(longName.c_str());
  c->AppendLong(1);
  c->FinishWrite(1);
  rs.AddColumnCollection(c);
  rs.SetLocalRows(1);
  // The eight extra bytes are a guard zone filled with 'x'. A write past kColumnNameSize would
  // change the first of them, and a length of at most 99 leaves room for the terminator inside the
  // 100 bytes.
  char buffer[QornLibRecordset::kColumnNameSize + 8];
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_EQ(rs.ColumnName(0, buffer), 1);
  EXPECT_LE(std::strlen(buffer), 99u);
  EXPECT_EQ(buffer[QornLibRecordset::kColumnNameSize], 'x') << "nothing written past 100 bytes";
  EXPECT_EQ(rs.ColumnName(3, buffer), 0);
}

// A column-major answer as the host road installs it: a column may end with the marker "QEOF", which is
// the end of its values, not four more rows.
TEST(RecordsetAnswer, ColumnsEndAtTheirLastValueOrTheEndMarker) {
  // The answer names its columns first, one COLD sub-record each, and then carries one field 7 per
  // column in the same order: a, then b.
  QornLibClient aray;
  aray.StartRecord("ARAY");
  for (const char* name : {"a", "b"}) {
    aray.OpenSubRecord("COLD");
    aray.AddCString(3, name);
    aray.CloseSubRecord();
  }
  aray.AddLong(2, 2);
  const u8 a[] = {4, 7, 0, 0, 0, 4, 8, 0, 0, 0, 'Q', 'E', 'O', 'F'};
  const u8 b[] = {0x14, 0x22, 2, 'h', 'i', 'Q', 'E', 'O', 'F'};
  aray.AddString(7, a, sizeof a);
  aray.AddString(7, b, sizeof b);
  QornLibRecordset rs(QornLibRecordset::kSql, "unused");
  // ReadAnswer has to follow the reply, since it turns the appended bytes into columns. The record
  // stays alive until the test ends, beyond the last read of rs.
  rs.Request().AppendReply(records::ByteRange(aray.GetTxBuffer(), static_cast<size_t>(aray.GetTxLength())));
  rs.ReadAnswer();
  std::string seen;
  // Column "a" is asked for as "A", so names in an answer are also matched ignoring case. The walk
  // must stop after two rows; counting the marker as data would add to the text and push the row
  // index past 2.
  for (; !rs.IsEof(); rs.MoveNext()) {
    char text[16];
    rs.GetText("b", text, sizeof text);
    seen += std::to_string(rs.GetLong("A")) + "/" + text + " ";
  }
  EXPECT_EQ(seen, "7/1 8/hi ");
  EXPECT_EQ(rs.GetRowIndex(), 2);

  // The pipe road installs an error reply as it came.
  QornLibRecordset failed(QornLibRecordset::kSql, "unused");
  const u8 qerr[] = {'Q', 'E', 'R', 'R', 8, 0, 0, 0};
  failed.Request().SetReply(qerr, sizeof qerr);
  // Reading an error reply does not throw here; it leaves a recordset without rows, already at its
  // end.
  failed.ReadAnswer();
  EXPECT_EQ(failed.IsEof(), 1);
}

// Work done inside a served request runs in the caller's environment and under its identity: the
// header's, then the word given, then the root request's fields 107 and 110.
TEST(RecordsetServed, EnvironmentAndIdentityComeFromTheServedRequest) {
  // The environment is read back from offset 372 and the 36 identity bytes from offset 8, so these
  // offsets must match what the recordset reads. memcpy places the number without relying on the
  // alignment of the byte buffer.
  std::vector<u8> header(400, 0);
  const u32 five = 5;
  std::memcpy(header.data() + 372, &five, 4);
  std::memset(header.data() + 8, 'h', QornLibClient::kIdentitySize);
  QornLibRecordset fromHeader(QornLibRecordset::kSql, "x", nullptr, header.data(), nullptr, nullptr, nullptr);
  EXPECT_EQ(fromHeader.GetEnvironment(), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fromHeader.Request().GetIdentity()), 36), std::string(36, 'h'));

  const i32 six = 6;
  // The header still says 5, so getting 6 shows that the word wins over it.
  QornLibRecordset fromWord(QornLibRecordset::kSql, "x", nullptr, header.data(), nullptr, &six, nullptr);
  EXPECT_EQ(fromWord.GetEnvironment(), 6);

  QornLibClient root;
  root.StartRecord("DATS");
  root.AddLong(107, 9);
  const std::string identity(36, 'r');
  root.AddString(110, reinterpret_cast<const u8*>(identity.data()), 36);
  // All three sources are given at once: 5 in the header, 6 in the word and 9 in the root request.
  // The result is 9, and the identity is the root's run of 'r' instead of the header's 'h'.
  QornLibRecordset fromRoot(QornLibRecordset::kSql, "x", "label", header.data(), &root, &six, nullptr);
  EXPECT_EQ(fromRoot.GetEnvironment(), 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fromRoot.Request().GetIdentity()), 36), identity);
  EXPECT_STREQ(fromRoot.Request().GetLabel(), "label");
}

TEST(RecordsetRows, RowRecordsNameEveryColumn) {
  QornLibRecordset rs(QornLibRecordset::kSql, "unused");
  rs.AddColumnCollection(Column("qty", {5}));
  rs.AddColumnCollection(Column("price", {50}));
  rs.SetLocalRows(1);
  ASSERT_EQ(rs.IsEof(), 0);

  QornLibClient row;
  // With no record open in the target, the call starts a ROWP record itself. Columns are numbered
  // from 18000 in the order they were added, so qty gets 18000 and price 18001.
  rs.WriteRowRecord(&row);
  ASSERT_GE(row.GetTxLength(), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.GetTxBuffer()), 4), "ROWP");
  EXPECT_EQ(row.FindFieldNumberByName("qty"), 18000u);
  EXPECT_EQ(row.FindFieldNumberByName("price"), 18001u);
  i32 price = 0;
  ASSERT_EQ(row.GetLong(18001, &price, 0), 1);
  EXPECT_EQ(price, 50);

  QornLibClient open;
  open.StartRecord("DATS");
  open.AddLong(1, 1);
  rs.WriteRowRecord(&open);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(open.GetTxBuffer()), 4), "DATS") << "appended, no new record";
  EXPECT_EQ(open.FindFieldNumberByName("qty"), 18000u);

  records::QornLibClientRecord dats;
  rs.RowToDatsRecord(&dats, nullptr, 0, 2);
  EXPECT_EQ(dats.GetLength(), 8) << "flags 2 without definitions: an empty DATS";

  QornLibClient definitions;
  definitions.StartRecord("ARAY");
  definitions.OpenSubRecord("DMEF");
  // The definition ties the column name in field 163 to number 44 and to a display name. Column
  // "qty" still finds "QTY", so the match ignores case.
  definitions.AddLong(10, 44);
  definitions.AddCString(11, "Quantity");
  definitions.AddCString(163, "QTY");
  definitions.CloseSubRecord();
  // The 11 is the number of the definition field that holds "Quantity", and the value is then
  // found under that name and under number 44.
  rs.RowToDatsRecord(&dats, &definitions, 11, 0);
  QornLibClient read;
  read.AttachTxBuffer(const_cast<u8*>(dats.GetData()), dats.GetLength(), 1);
  EXPECT_EQ(read.FindFieldNumberByName("Quantity"), 44u);
  i32 qty = 0;
  ASSERT_EQ(read.GetLong(44, &qty, 0), 1);
  EXPECT_EQ(qty, 5);
  QornLibClient tmpf;
  // A column that no definition covers is not dropped: it travels in a TMPF sub-record with its
  // name in field 100.
  ASSERT_EQ(read.GetSubRecord("TMPF", 0, &tmpf, 1), 1u) << "price has no definition: a template record";
  char name[16];
  ASSERT_EQ(tmpf.GetText(100, name, sizeof name, 0), 1);
  EXPECT_STREQ(name, "price");
}

TEST(RecordsetChanges, WithNoRoadTheChangeRecordThrowsAnErrorBlockTheCatcherOwns) {
  QornLibRecordset rs(QornLibRecordset::kSqlEditable, "select a from t where x=1");
  rs.SetTableName("t");
  rs.BeginInsert();
  FieldValue five;
  five.SetLong(5);
  rs.SetValue("price", &five);
  // A pending value is not visible through GetLong, which reads the answer's columns; the 5 set
  // above waits for the change record.
  EXPECT_EQ(rs.GetLong("price"), 0) << "no answer column of that name";
  try {
    rs.BuildWhere();
    ADD_FAILURE() << "no road, yet no throw";
  } catch (records::QornLibErrorBlock* thrown) {
    // The block is thrown as a pointer, so the catcher has to adopt it, and the unique_ptr frees
    // it at the end of the handler.
    std::unique_ptr<records::QornLibErrorBlock> owned = AdoptErrorBlock(thrown);
    EXPECT_EQ(owned->LogicalError, records::QornLibErrorBlock::kNoHost);
  }
  // Nothing to send: no throw.
  QornLibRecordset idle(QornLibRecordset::kSqlEditable, "select a from t");
  // An insert without values and, below, a recordset with no change begun both return quietly; a
  // throw here would fail the test.
  idle.BeginInsert();
  idle.BuildWhere();
  QornLibRecordset none(QornLibRecordset::kSqlEditable, "select a from t");
  none.BuildWhere();
}

constexpr const char* kRecordsetSeed =
    "CREATE TABLE zn.items(code TEXT, qty INTEGER);\n"
    "INSERT INTO zn.items VALUES('a1', 1), ('b2', 2);\n";

// Without a host, name lookups that the answer cannot settle go to the table definition: fetched once
// for the recordset, whatever the number of lookups.
TEST(RecordsetExchange, NameLookupsFetchTheDefinitionOncePerRecordset) {
  std::string error;
  std::unique_ptr<data_server::SqliteDispatcher> dispatcher = data_server::SqliteDispatcher::Open(kRecordsetSeed, &error);
  ASSERT_NE(dispatcher, nullptr) << error;
  // Declared after the dispatcher whose raw pointer it takes, so it is destroyed first.
  testing::DispatcherExchange exchange(dispatcher.get());
  QornLibRecordset rs(QornLibRecordset::kSql, "select code from zn.items");
  rs.SetTableName("items");
  EXPECT_EQ(rs.IsEof(), 1) << "the exchange hands the answer over unparsed: no reply sets";
  for (i32 i = 0; i < 100; ++i) {
    // The select lists only code, so position 1 can come only from the table's own order: code 0,
    // qty 1.
    EXPECT_EQ(rs.ColumnIndex("QTY"), 1) << "only the definition knows the column";
    rs.GetLong("code");
  }
  // One hundred rounds with two lookups each still cost a single DMET request.
  EXPECT_EQ(dispatcher->Count("DMET"), 1);

  // The collection form over the same road reads its rows.
  dispatcher->SetSqlForm(data_server::SqliteDispatcher::SqlForm::kCollections);
  QornLibRecordset rows(QornLibRecordset::kSql, "select code, qty from zn.items order by code");
  std::string seen;
  for (; !rows.IsEof(); rows.MoveNext()) seen += std::to_string(rows.GetLong("qty"));
  EXPECT_EQ(seen, "12");
  // Still 1: this answer has a qty column of its own, so no second definition is fetched.
  EXPECT_EQ(dispatcher->Count("DMET"), 1);
}

}  // namespace
}  // namespace lw::data
