/*
 * Keeps an in-memory SQLite database and answers binary request records from it, choosing the
 * handler by the four-byte tag at the front. Answer and AnswerPipe take the lock once and go
 * through AnswerLocked, which records the request before handling it. The handlers run with that
 * lock held and must not take it again, as std::mutex is not recursive. Definition and fragment
 * answers read optional side tables, so a statement that could not be prepared counts as having no
 * rows.
 */
#include "tools/data_server/dispatch/sqlite_dispatcher.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <string>

#include "foundation/encoding/little_endian.h"
#include "records/client/definition_record.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "tools/data_server/dispatch/dispatch_helpers.h"
#include "tools/data_server/dispatch/reference_answer.h"
#include "tools/data_server/dispatch/sql_dialect.h"

namespace lw::data_server {

namespace {

using records::QornLibClient;
using namespace internal;

// Looks for a part of the declared type, so "BIGINT" gives 4, "VARCHAR(20)" 32 and "BLOB" 0. "INT"
// is tested first and wins when several parts match.
int TypeCode(const std::string& declared) {
  std::string t;
  for (char c : declared) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (t.find("INT") != std::string::npos) return 4;
  if (t.find("REAL") != std::string::npos || t.find("DOUB") != std::string::npos) return 16;
  if (t.find("TEXT") != std::string::npos || t.find("CHAR") != std::string::npos) return 32;
  return 0;
}

}  // namespace

std::unique_ptr<SqliteDispatcher> SqliteDispatcher::Open(const std::string& seed, std::string* error) {
  sqlite3* db = nullptr;
  // The dispatcher's own lock serialises every use of the connection, so SQLite's per-call locking would
  // only cost time.
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite may hand back a connection even when opening fails; it holds the message and must
    // still be closed. It is null only when there was no memory for it.
    if (error) *error = db ? sqlite3_errmsg(db) : "no memory";
    sqlite3_close(db);
    return nullptr;
  }
  // Comes before the seed, which may create tables in "zn" and use the dialect's date function.
  if (PrepareDialect(db) != SQLITE_OK) {
    if (error) *error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  char* message = nullptr;
  if (sqlite3_exec(db, seed.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is copied into *error before sqlite3_free releases it.
    if (error) *error = message ? message : "seed failed";
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<SqliteDispatcher>(new SqliteDispatcher(db));
}

// Statements must be finalized before this point: sqlite3_close leaves the connection open while
// one is outstanding.
SqliteDispatcher::~SqliteDispatcher() { sqlite3_close(db_); }

// Four bytes are enough to be counted, while AnswerLocked wants eight to choose a handler. A
// record of five bytes is therefore counted under its tag but answered with "QEOF".
int SqliteDispatcher::Count(const char tag[4]) const {
  std::lock_guard<std::mutex> guard(lock_);
  int n = 0;
  for (const auto& r : requests_) n += r.size() >= 4 && std::memcmp(r.data(), tag, 4) == 0;
  return n;
}

std::vector<std::vector<unsigned char>> SqliteDispatcher::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  // A copy, so the caller can read it after the lock is released while other threads go on adding
  // requests.
  return requests_;
}

bool SqliteDispatcher::Answer(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  std::lock_guard<std::mutex> guard(lock_);
  return AnswerLocked(request, false, reply);
}

bool SqliteDispatcher::AnswerPipe(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  std::lock_guard<std::mutex> guard(lock_);
  return AnswerLocked(request, true, reply);
}

bool SqliteDispatcher::AnswerLocked(const std::vector<unsigned char>& request, bool pipe,
                                    std::vector<unsigned char>* reply) {
  // Recorded before anything else, so requests answered with a fault are counted too.
  requests_.push_back(request);
  auto is = [&request](const char* tag) { return request.size() >= 8 && std::memcmp(request.data(), tag, 4) == 0; };
  // Only these three tags are subject to faults; definitions, fragments, reference tables and
  // changes are answered as usual while one is set.
  const bool query = is("SQL1") || is("BUCK") || is("STEM");
  if (query && fault_ != Fault::kNone) {
    *reply = FaultAnswer(fault_);
  } else if (is("DMET")) {
    AnswerDefinition(request, reply);
  } else if (is("QFRG")) {
    AnswerFragment(request, reply);
  } else if (is("SQL1")) {
    AnswerSql(request, pipe || form_ == SqlForm::kCollections, reply);
  } else if (is("DATR")) {
    AnswerReferenceData(db_, request, reply);
  } else if (is("BUCK") || is("STEM")) {
    AnswerBucket(request, is("STEM"), reply);
  } else if (is("DATI")) {
    AnswerChange(request, reply);
  } else {
    *reply = Bare("QEOF");
  }
  return true;
}

void SqliteDispatcher::AnswerDefinition(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  std::string table;
  i32 id[8] = {};
  int flags = 0;
  // The order matters: TextField fills the table name as it goes, and the id is read only when
  // neither name field is present. A request with both a name and an id is answered by name.
  const bool byId = !TextField(request, 10, &table) && !TextField(request, 18, &table) && IdField(request, 14, id);
  if (byId) {
    // All eight words must match here, whereas AnswerChange leaves w5 out. Without a match the
    // table name stays empty and leads to the error answer.
    Statement q(db_, "SELECT tbl, flags FROM zn_gid WHERE w0=? AND w1=? AND w2=? AND w3=? AND w4=? AND w5=? AND w6=? AND w7=?");
    for (int i = 0; i < 8; ++i) q.Bind(i + 1, id[i]);
    if (q.Step()) {
      table = q.Text(0);
      flags = q.Int(1);
    }
  }
  // Names beginning with "zn_" are treated as unknown, which hides the side tables from clients.
  const std::string qualified = table.rfind("zn_", 0) == 0 ? std::string() : QualifiedTable(table);
  if (table.empty() || qualified.empty()) {
    QornLibClient error;
    error.StartRecord("QOER");
    error.AddLong(1, 1);
    error.AddLong(2, 0);
    error.AddLong(3, 0);
    *reply = Bytes(error);
    return;
  }
  QornLibClient c;
  c.StartRecord(byId ? "DMEG" : "ARAY");
  if (byId) {
    u8 words[32];
    for (int i = 0; i < 8; ++i) foundation::StoreU32(words + 4 * i, static_cast<u32>(id[i]));
    c.AddEightLongs(2, words);
    AddText(&c, 10, table);
    c.AddLong(21, static_cast<u32>(flags));
  }
  Statement columns(db_, "SELECT name, type FROM pragma_table_info(?, ?) ORDER BY cid");
  // The schema is taken from the qualified name, so that a table present in both schemas is
  // described from the one QualifiedTable chose.
  columns.Bind(1, table).Bind(2, qualified.rfind("\"zn\"", 0) == 0 ? "zn" : "main");
  while (columns.Step()) {
    const std::string name = columns.Text(0);
    c.OpenSubRecord("DMEF");
    AddText(&c, 11, name);
    c.AddLong(12, static_cast<u32>(TypeCode(columns.Text(1))));
    Statement meta(db_, "SELECT min, max, key, domain FROM zn_meta WHERE tbl=? AND col=?");
    meta.Bind(1, table).Bind(2, name);
    // Without a zn_meta table the statement is not ok and the column simply has no limits.
    if (meta.ok() && meta.Step()) {
      // A NULL leaves its field out, so "no limit" stays distinct from a limit of 0. Field 30
      // carries the maximum and 31 the minimum.
      if (!meta.IsNull(3)) c.AddLong(14, static_cast<u32>(meta.Int(3)));
      if (!meta.IsNull(2)) c.AddLong(21, static_cast<u32>(meta.Int(2)));
      if (!meta.IsNull(1)) c.AddLong(30, static_cast<u32>(meta.Int(1)));
      if (!meta.IsNull(0)) c.AddLong(31, static_cast<u32>(meta.Int(0)));
    }
    c.CloseSubRecord();
  }
  Statement present(db_, "SELECT prompt FROM zn_present WHERE tbl=?");
  present.Bind(1, table);
  // Only the first row is used, unlike the two loops below, which write a record for every row in
  // insertion order.
  if (present.ok() && present.Step()) {
    c.OpenSubRecord("DMEE");
    c.AddLong(100, 0xFFFFFF);
    AddText(&c, 30, present.Text(0));
    c.CloseSubRecord();
  }
  Statement rel(db_, "SELECT text3, number4, text5 FROM zn_rel WHERE tbl=? ORDER BY rowid");
  rel.Bind(1, table);
  while (rel.ok() && rel.Step()) {
    c.OpenSubRecord("DMER");
    AddText(&c, 3, rel.Text(0));
    c.AddLong(4, static_cast<u32>(rel.Int(1)));
    AddText(&c, 5, rel.Text(2));
    c.CloseSubRecord();
  }
  Statement tvch(db_, "SELECT f20, f21, text3, text4, text30 FROM zn_tvch WHERE tbl=? ORDER BY rowid");
  tvch.Bind(1, table);
  while (tvch.ok() && tvch.Step()) {
    c.OpenSubRecord("TVCH");
    c.AddLong(20, static_cast<u32>(tvch.Int(0)));
    c.AddLong(21, static_cast<u32>(tvch.Int(1)));
    AddText(&c, 3, tvch.Text(2));
    AddText(&c, 4, tvch.Text(3));
    AddText(&c, 30, tvch.Text(4));
    c.CloseSubRecord();
  }
  *reply = Bytes(c);
}

void SqliteDispatcher::AnswerFragment(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  i32 id[8] = {};
  // The result is not checked: without an id the words stay 0 and are looked up as eight zeros.
  IdField(request, 2, id);
  std::string left;
  TextField(request, 7, &left);
  records::FieldView op;
  const records::ByteRange fields = records::DefinitionRecordFields(request.data(), static_cast<i32>(request.size()));
  // -1 stands for a missing operator; a byte from the request lies between 0 and 255 and cannot
  // equal it.
  const int opByte = records::FindField(fields, 4, &op) && op.length >= 1 ? op.data[0] : -1;
  Statement q(db_,
              "SELECT count(*) FROM zn_fragment WHERE w0=? AND w1=? AND w2=? AND w3=? AND w4=? AND w5=? AND w6=? AND "
              "w7=? AND op=? AND left_text=?");
  for (int i = 0; i < 8; ++i) q.Bind(i + 1, id[i]);
  q.Bind(9, opByte).Bind(10, left);
  // count(*) gives one row even when nothing matches, so the number decides. Without a zn_fragment
  // table the answer is "QNAK".
  const bool known = q.ok() && q.Step() && q.Int(0) > 0;
  *reply = Bare(known ? "QDNE" : "QNAK");
}

std::string SqliteDispatcher::LastSql() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lastSql_;
}

}  // namespace lw::data_server
