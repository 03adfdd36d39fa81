// Hostile values through every change path (insert, edit, delete) of a recordset, against the
// data-server fixture process with SQLite behind it. The same changes run in this process on SQLite with
// the values bound as parameters: both tables must end the same, row for row and byte for byte, and a
// change the server refuses (a duplicate key) must come back as the thrown error block.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/definitions/table_def.h"
#include "data/recordset/qorn_lib_recordset.h"
#include "data/testing/data_test_wiring.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/values/field_value.h"
#include "platform/shared_memory.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"

namespace lw::data {
namespace {

using foundation::FieldValue;
using transport::testing::DataServerProcess;

// Removes the shared memory named by JovpIndex, both the global and the local name, once this test
// process is done with it.
class SlotTableCleanup : public ::testing::Environment {
 public:
  // An environment's teardown runs once, after the last test has finished, so no running test has
  // the names taken from under it. The results are ignored: a failed unlink does not fail the run.
  void TearDown() override {
    char name[128];
    foundation::JovpIndex::GlobalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    foundation::JovpIndex::LocalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
  }
};
// gtest owns the environment and deletes it, so it must not be deleted here. Registering it from a
// namespace-scope initializer puts it in place before main runs the tests.
[[maybe_unused]] ::testing::Environment* const g_cleanup = ::testing::AddGlobalTestEnvironment(new SlotTableCleanup);

// Both sides start from this one text, so any later difference comes from the changes. The TEXT
// key keeps '5' and '05' apart as different rows, and zn_meta marks code as the key column and qty
// as an ordinary one.
constexpr const char* kSeed =
    "CREATE TABLE zn.items(code TEXT PRIMARY KEY, qty INTEGER);\n"
    "INSERT INTO zn.items VALUES('a1', 1), ('5', 2), ('O''Neil', 3);\n"
    "CREATE TABLE zn_meta(tbl, col, min, max, key, domain);\n"
    "INSERT INTO zn_meta VALUES('items', 'code', NULL, NULL, 1, NULL), ('items', 'qty', NULL, NULL, 0, NULL);\n";

// The values must differ from one another and from the seed keys: a repeated one would be refused
// at its first insert, and the edit step would then find no row with its qty. The text with an
// embedded NUL is built with an explicit length, because the plain constructor would stop after
// "n".
std::vector<std::string> HostileValues() {
  std::string longText(5000, 'L');
  longText[4500] = '\'';
  return {
      "O'Neil2",          "x' or '1'='1",   "1;delete from zn.items", "\\' or 1=1 --", "q'); drop table zn.items; --",
      "05",               "007",            "5.",                     ".5",            "-0",
      "5,05",             "",               "%",                      "a\"b",          "12345678901234567890",
      std::string("n\0ul", 4), longText,    "\xC3\xA9t\xC3\xA9",      "/* c */",       "--",
  };
}

// The length is passed along with the pointer, so a NUL inside the text does not end it: "n\0ul"
// goes in as 4 bytes.
FieldValue ChangeText(const std::string& s) {
  FieldValue v;
  v.SetText(s.data(), static_cast<u32>(s.size()));
  return v;
}

FieldValue Long(i32 n) {
  FieldValue v;
  v.SetLong(n);
  return v;
}

// The in-process side: the same table, every change with bound values.
class Oracle {
 public:
  // The attached database is called zn because the seed and all the statements name the table
  // zn.items.
  Oracle() {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "ATTACH ':memory:' AS zn", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, kSeed, nullptr, nullptr, nullptr);
  }
  ~Oracle() { sqlite3_close(db_); }
  // true when the statement ran.
  bool Run(const std::string& sql, const std::vector<FieldValue>& values) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return false;
    // SQLite numbers parameters from 1, hence i + 1. Values are bound and never joined into the
    // SQL, which makes this side the reference for what a hostile value should do.
    for (size_t i = 0; i < values.size(); ++i) {
      const FieldValue& v = values[i];
      if (v.type == foundation::kFvLong) {
        sqlite3_bind_int(s, static_cast<int>(i + 1), v.GetLongRaw());
      } else {
        // The byte count carries texts past an embedded NUL, and SQLITE_TRANSIENT makes SQLite
        // take its own copy of the bytes.
        sqlite3_bind_text(s, static_cast<int>(i + 1), v.CStr(), v.GetByteCount(), SQLITE_TRANSIENT);
      }
    }
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    // A change that ran ends in SQLITE_DONE, while a duplicate key gives an error code. An update
    // or delete that matches no row also ends in SQLITE_DONE, so true does not prove that a row
    // changed.
    return rc == SQLITE_DONE;
  }
  // Hex shows every byte, NULs included, and the double ordering makes the text repeatable. The
  // seed alone gives "6131=1 35=2 4F274E65696C=3 ".
  std::string Table() {
    std::string out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "select hex(code), qty from zn.items order by qty, hex(code)", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      out += "=" + std::to_string(sqlite3_column_int(s, 1)) + " ";
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// gtest builds a new fixture object for each test, so each one starts its own server from the seed
// and sees no changes made by another.
class RecordsetChangeValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the seed is written out before
    // the server starts and reads it.
    std::ofstream(server_.File("seed.sql")) << kSeed;
    ASSERT_TRUE(server_.Start({"--handler", "sqlite", "--seed", server_.File("seed.sql")}));
    host_ = transport::QornLibHost::Create(server_.Spec().c_str(), 0, nullptr);
    ASSERT_NE(host_, nullptr);
    QornLibTableDef def;
    def.FetchByNameOnHost("items", host_);
    // The key columns come from this definition. If it named no key, BeginEdit would start no edit
    // and nothing would be sent, so the setup stops here instead.
    ASSERT_EQ(def.ColumnCount(), 2);
  }
  void TearDown() override {
    // TearDown runs even when an assertion ended SetUp early, and then there may be no host to
    // delete.
    if (host_) host_->Delete();
  }

  // Must produce the same format and order as Oracle::Table, since the two strings are compared
  // directly. The alias gives the hex column a name that GetText can look up.
  std::string Table() {
    QornLibRecordset rs(QornLibRecordset::kSql, "select hex(code) as code, qty from zn.items order by qty, hex(code)");
    rs.SetHost(host_);
    std::string out;
    for (; !rs.IsEof(); rs.MoveNext()) {
      // The longest value has 5000 bytes, which makes 10000 hex digits and a terminator, so
      // nothing is cut.
      char code[16384];
      rs.GetText("code", code, sizeof code);
      out += std::string(code) + "=" + std::to_string(rs.GetLong("qty")) + " ";
    }
    return out;
  }

  // Runs a change; true when it went through, false when the recordset threw the error block.
  template <class Change>
  bool Changed(Change&& change) {
    // A change that silently sends nothing also returns true, as does a lambda left early by an
    // ASSERT. That is why callers compare the tables afterwards as well.
    try {
      change();
      return true;
    } catch (records::QornLibErrorBlock* thrown) {
      // BuildWhere throws a pointer to a heap copy, so the catcher has to take ownership or the
      // block leaks.
      std::unique_ptr<records::QornLibErrorBlock> owned = AdoptErrorBlock(thrown);
      EXPECT_TRUE(owned->HasError() || owned->BaseError != 0) << "a thrown block says what failed";
      return false;
    }
  }

  DataServerProcess server_;
  transport::QornLibHost* host_ = nullptr;
};

TEST_F(RecordsetChangeValues, HostileValuesChangeExactlyWhatBoundValuesChange) {
  Oracle oracle;
  i32 qty = 100;
  for (const std::string& value : HostileValues()) {
    SCOPED_TRACE("value of " + std::to_string(value.size()) + " bytes: " + value.substr(0, 40));
    // The number identifies the row in every later step. The 20 values get 101 to 120, a duplicate
    // attempt would show as 1101 to 1120, and edited rows move to 2101 to 2120, so the ranges
    // never meet.
    const i32 mine = ++qty;
    // Insert.
    const bool inserted = Changed([&] {
      QornLibRecordset rs(QornLibRecordset::kSqlEditable, "select code, qty from zn.items where 1=0");
      rs.SetHost(host_);
      rs.SetTableName("items");
      rs.IsEof();
      rs.BeginInsert();
      const FieldValue code = ChangeText(value), number = Long(mine);
      rs.SetValue("code", &code);
      rs.SetValue("qty", &number);
      rs.BuildWhere();
    });
    // The outcome is compared with SQLite's own rather than with true, so the bound insert decides
    // whether a value is acceptable.
    EXPECT_EQ(inserted, oracle.Run("insert into zn.items(code, qty) values(?, ?)", {ChangeText(value), Long(mine)}));
    // The same key once more: the server refuses it, and the refusal is thrown.
    const bool again = Changed([&] {
      QornLibRecordset rs(QornLibRecordset::kSqlEditable, "select code, qty from zn.items where 1=0");
      rs.SetHost(host_);
      rs.SetTableName("items");
      rs.IsEof();
      rs.BeginInsert();
      const FieldValue code = ChangeText(value), number = Long(mine + 1000);
      rs.SetValue("code", &code);
      rs.SetValue("qty", &number);
      rs.BuildWhere();
    });
    EXPECT_FALSE(again) << "a duplicate key came back as success";
    EXPECT_FALSE(oracle.Run("insert into zn.items(code, qty) values(?, ?)", {ChangeText(value), Long(mine + 1000)}));
    // Edit the row by its key value, read back from the answer.
    const bool edited = Changed([&] {
      // The row is selected by qty, so the hostile value reaches the change only through the key
      // snapshot that BeginEdit takes from the answer.
      QornLibRecordset rs(QornLibRecordset::kSqlEditable,
                          ("select code, qty from zn.items where qty = " + std::to_string(mine)).c_str());
      rs.SetHost(host_);
      rs.SetTableName("items");
      ASSERT_EQ(rs.IsEof(), 0);
      rs.BeginEdit();
      const FieldValue number = Long(mine + 2000);
      rs.SetValue("qty", &number);
      rs.BuildWhere();
    });
    EXPECT_TRUE(edited);
    // Both conditions mirror the recordset's change, which carries the query's where part and the
    // key value.
    oracle.Run("update zn.items set qty = ? where qty = ? and code = ?", {Long(mine + 2000), Long(mine), ChangeText(value)});
    // Fatal on purpose of order: once the tables differ, every later comparison would fail too.
    ASSERT_EQ(Table(), oracle.Table());
  }
  // Delete every hostile row by its key, one at a time: each delete takes its own row only.
  qty = 100;
  for (const std::string& value : HostileValues()) {
    SCOPED_TRACE("delete, value of " + std::to_string(value.size()) + " bytes: " + value.substr(0, 40));
    // Repeats the numbering of the first loop: the first value was inserted with 101 and edited to
    // 2101, and is found here as 2101.
    const i32 mine = ++qty + 2000;
    const bool deleted = Changed([&] {
      QornLibRecordset rs(QornLibRecordset::kSqlEditable,
                          ("select code, qty from zn.items where qty = " + std::to_string(mine)).c_str());
      rs.SetHost(host_);
      rs.SetTableName("items");
      ASSERT_EQ(rs.IsEof(), 0);
      // Delete takes the snapshot and calls BuildWhere itself, so no Begin call comes before it.
      rs.Delete();
    });
    EXPECT_TRUE(deleted);
    oracle.Run("delete from zn.items where qty = ? and code = ?", {Long(mine), ChangeText(value)});
    ASSERT_EQ(Table(), oracle.Table());
  }
  EXPECT_EQ(Table(), oracle.Table());
}

// A where text whose comment holds the keywords: the change still names its row, and only it.
TEST_F(RecordsetChangeValues, CommentsInTheQueryDoNotSplitIt) {
  // The first two hide an order by behind the real where part. The third hides a where that names
  // another row, a1, ahead of the real one.
  const char* queries[] = {
      "select code, qty from zn.items where code = '5' /* order by qty */",
      "select code, qty from zn.items where code = '5' -- order by qty",
      "select code, qty from zn.items /* where code = 'a1' */ where code = '5' order by code",
  };
  // The new quantities are 51, 52 and 53, all above the other rows' 1 and 3, so the edited row
  // sorts last in the expected text.
  i32 value = 50;
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    QornLibRecordset rs(QornLibRecordset::kSqlEditable, sql);
    rs.SetHost(host_);
    rs.SetTableName("items");
    ASSERT_EQ(rs.IsEof(), 0);
    rs.BeginEdit();
    const FieldValue number = Long(++value);
    rs.SetValue("qty", &number);
    EXPECT_TRUE(Changed([&] { rs.BuildWhere(); }));
    // 6131 is a1, 4F274E65696C is O'Neil and 35 is 5: the two other rows must keep their seed
    // quantities.
    EXPECT_EQ(Table(), "6131=1 4F274E65696C=3 35=" + std::to_string(value) + " ");
  }
}

}  // namespace
}  // namespace lw::data
