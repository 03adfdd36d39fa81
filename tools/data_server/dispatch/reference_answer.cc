/*
 * Answers a request for a whole reference table with one "DATR" record. The 32-byte id in the
 * request is looked up in zn_gid to get a table name; the table's columns are then described one
 * by one, and its rows follow as a single run of compact values. An id that is missing, malformed
 * or leads to no existing table gets a "QOER" record instead. Nothing is kept between calls: all
 * data comes from the caller's database connection.
 */
#include "tools/data_server/dispatch/reference_answer.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <string>

#include "foundation/encoding/little_endian.h"
#include "tools/data_server/dispatch/dispatch_helpers.h"
#include "records/client/definition_record.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"

namespace lw::data_server {

namespace {

using records::QornLibClient;

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Also false when the prepare failed, so a query on a table the database lacks reads as one
  // without rows.
  bool Row() { return s && sqlite3_step(s) == SQLITE_ROW; }
  std::string Text(int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i))) : "";
  }
};

// Looks for parts of the declared type in any ASCII case, INT first: "bigint" gives 4,
// "varchar(20)" gives 32, and "BLOB" or an empty declaration gives 0. The codes 4, 16 and 32 equal
// the markers AppendCompact writes.
int TypeCode(const std::string& declared) {
  std::string t;
  for (char c : declared) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (t.find("INT") != std::string::npos) return 4;
  if (t.find("REAL") != std::string::npos || t.find("DOUB") != std::string::npos) return 16;
  if (t.find("TEXT") != std::string::npos || t.find("CHAR") != std::string::npos) return 32;
  return 0;
}

std::vector<unsigned char> Unknown() {
  QornLibClient error;
  error.StartRecord("QOER");
  error.AddLong(1, 1);
  error.AddLong(2, 0);
  error.AddLong(3, 0);
  return std::vector<unsigned char>(error.GetTxBuffer(), error.GetTxBuffer() + error.GetTxLength());
}

// The table named for the id in zn_gid, when the database has a table of that name.
std::string TableFor(sqlite3* db, const i32 id[8]) {
  // Word 5 takes no part in the match, so ids that differ only there lead to the same table. The
  // list below skips it too: parameter 6 is bound to word 6.
  Stmt q(db, "SELECT tbl FROM zn_gid WHERE w0=? AND w1=? AND w2=? AND w3=? AND w4=? AND w6=? AND w7=?");
  const int words[7] = {0, 1, 2, 3, 4, 6, 7};
  for (int i = 0; i < 7; ++i) sqlite3_bind_int(q.s, i + 1, id[words[i]]);
  if (!q.Row()) return "";
  const std::string table = q.Text(0);
  Stmt exists(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
  sqlite3_bind_text(exists.s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  return exists.Row() && sqlite3_column_int(exists.s, 0) > 0 ? table : "";
}

}  // namespace

void AnswerReferenceData(sqlite3* db, const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  records::FieldView f;
  const records::ByteRange fields = records::DefinitionRecordFields(request.data(), static_cast<i32>(request.size()));
  i32 id[8] = {};
  if (!records::FindField(fields, 1, &f) || f.length != 32) {
    *reply = Unknown();
    return;
  }
  for (int i = 0; i < 8; ++i) id[i] = foundation::LoadI32(f.data + 4 * i);
  const std::string table = TableFor(db, id);
  if (table.empty()) {
    *reply = Unknown();
    return;
  }
  std::string quoted = "\"";
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';

  QornLibClient c;
  c.StartRecord("DATR");
  std::string typeWords;
  // Ordering by cid keeps the columns in the order SELECT * returns them, so the descriptions, the
  // type words and the values of each row line up.
  Stmt columns(db, "SELECT name, type FROM pragma_table_info(?) ORDER BY cid");
  sqlite3_bind_text(columns.s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (columns.Row()) {
    const std::string name = columns.Text(0);
    const int type = TypeCode(columns.Text(1));
    c.OpenSubRecord("DMEF");
    c.AddString(11, reinterpret_cast<const u8*>(name.data()), static_cast<i32>(name.size()));
    c.AddLong(12, static_cast<u32>(type));
    Stmt meta(db, "SELECT min, max FROM zn_meta WHERE tbl=? AND col=?");
    // The statement is null when the database has no zn_meta; the column is then sent without
    // bounds.
    if (meta.s) {
      sqlite3_bind_text(meta.s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(meta.s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      if (meta.Row()) {
        // The maximum is result column 1 and goes into field 30, the minimum is column 0 and goes
        // into field 31. A NULL bound is left out rather than sent as 0.
        if (sqlite3_column_type(meta.s, 1) != SQLITE_NULL) c.AddLong(30, static_cast<u32>(sqlite3_column_int(meta.s, 1)));
        if (sqlite3_column_type(meta.s, 0) != SQLITE_NULL) c.AddLong(31, static_cast<u32>(sqlite3_column_int(meta.s, 0)));
      }
    }
    c.CloseSubRecord();
    u8 word[4];
    foundation::StoreU32(word, static_cast<u32>(type));
    // An INT column followed by a TEXT column gives 04 00 00 00 20 00 00 00.
    typeWords.append(reinterpret_cast<const char*>(word), 4);
  }
  c.AddString(6, reinterpret_cast<const u8*>(typeWords.data()), static_cast<i32>(typeWords.size()));
  std::string rows;
  Stmt select(db, "SELECT * FROM " + quoted + " ORDER BY rowid");
  const int count = select.s ? sqlite3_column_count(select.s) : 0;
  while (select.Row()) {
    // Nothing separates the rows: two columns and three rows give six values in a run, which only
    // the column count divides. Each marker follows the stored value, not the declared type.
    for (int i = 0; i < count; ++i) internal::AppendCompact(select.s, i, &rows);
  }
  c.AddString(13, reinterpret_cast<const u8*>(rows.data()), static_cast<i32>(rows.size()));
  *reply = std::vector<unsigned char>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

}  // namespace lw::data_server
