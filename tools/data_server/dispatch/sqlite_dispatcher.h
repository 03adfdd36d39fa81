// The data side of the data-server fixture: answers data requests from a SQLite database seeded from SQL
// text, so that tests meet a server that really looks tables up. Used by qorn-data-server (--handler
// sqlite) and directly by tests in their own process.
//
//   "DMET"  10 or 18 = table name, or 14 = global id (looked up in zn_gid). Answer: by name an "ARAY",
//           by global id a "DMEG" (2 = id, 10 = name, 21 = flags), each holding one "DMEF" per column
//           (11 name, 12 type code: INTEGER 4, REAL 16, TEXT 32, else 0; from zn_meta 14 domain, 21 key,
//           30/31 limits), then the table's "DMEE" (zn_present), "DMER" (zn_rel) and "TVCH" (zn_tvch).
//           Unknown table: "QOER" (1 = 1, 2 = 0, 3 = 0).
//   "QFRG"  2 = global id, 4 = operator byte, 7 = left operand. "QDNE" when zn_fragment holds them
//           (left compared exactly), else "QNAK"; every one is counted.
//   "SQL1"  19 = SQL text in the server's dialect, rewritten for SQLite (sql_dialect.h; tables live in
//           the attached schema zn) and run, every statement of it. Answer: a column-major "ARAY": one
//           "COLD" (3 = name) per column, 2 = the number of columns, then one field 7 per column holding
//           that column's compact values for every row. An SQLite error: "QOER" (1 = 1, 2 = its code,
//           3 = 0).
//           With the collection form (SetSqlForm, and always on the pipe road, which hands replies over
//           unparsed): a "DATS" record holding one "DATC" per column (20 name, 9 's' the values in the
//           column-file markers, 7 'E' the row count).
//   "DATR"  a whole reference table (reference_answer.h).
//   "BUCK"  3 = bucket name, mapped to a table by zn_bucket(name, tbl); "STEM" 20 = stem name, the same
//           way (or a table of that name). Each plain '+' "STEP" (1 'F'/'V', 2 operator byte: 0 '=', 60
//           '<', 2 '<=', 3 '>', 4 '>=', 5 '<>', 255 none; 3 the column, 4 the value) is one condition, the
//           column checked against the table's columns and the value bound. "BUCK" 20 = limit (< 0: none).
//           Answer: a column-major "ARAY". An unknown name or column: "QOER".
//   "DATI"  2 = global id or 10 = table name; 15 where text, 18 order text; 11 'E', 'I' or 'D'; pairs
//           of 17 (key name) or 70 (new-value name), each followed by its value (71 typed, 73 i32, 75
//           money, 76 double). Applied with bound values: UPDATE t SET <70> WHERE (<15>) AND <17>;
//           INSERT INTO t (<70>) VALUES (...); DELETE FROM t WHERE (<15>) AND <17>. An edit or delete
//           without 17 pairs is refused ("QOER") and counted (ChangesWithoutKeys): a client must never
//           send one. Answer: an 8-byte "QEOF".
//   other   "QEOF".
// Faults (SetFault) replace the answers of "SQL1", "BUCK" and "STEM": "qerr" an 8-byte "QERR" record,
// "qoer" a "QOER" with 1 = 7, 2 = 8, 3 = 9, "text500" a text answer "500 ...", "wide" an "ARAY" of 833
// columns (more than a reply-set table of 832 slots).
// Side tables the seed may create (all optional):
//   zn_meta(tbl, col, min, max, key, domain)  zn_gid(tbl, w0..w7, flags)  zn_present(tbl, prompt)
//   zn_rel(tbl, text3, number4, text5)  zn_tvch(tbl, f20, f21, text3, text4, text30)
//   zn_fragment(w0..w7, op, left_text)  zn_bucket(name, tbl)
// Tables are looked up in the attached schema "zn" first, then in main.
// Names from requests are only ever bound as values, never pasted into SQL.
//
// Thread-safe: one lock around the database and the counters.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/client/qorn_lib_client.h"

struct sqlite3;

namespace lw::data_server {

class SqliteDispatcher {
 public:
  // A fresh in-memory database with seed run on it; null (and *error) when the seed fails.
  static std::unique_ptr<SqliteDispatcher> Open(const std::string& seed, std::string* error);
  ~SqliteDispatcher();
  SqliteDispatcher(const SqliteDispatcher&) = delete;
  SqliteDispatcher& operator=(const SqliteDispatcher&) = delete;

  // request: one whole record. Always answers (one record).
  bool Answer(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);

  enum class SqlForm { kArray, kCollections };
  enum class Fault { kNone, kQerr, kQoer, kText500, kWide };
  void SetSqlForm(SqlForm form) { form_ = form; }
  void SetFault(Fault fault) { fault_ = fault; }
  // "qerr", "qoer", "text500", "wide"; false for another name.
  bool SetFault(const std::string& name);
  // As Answer, for a request that came over the pipe road: "SQL1" is answered with collections.
  bool AnswerPipe(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);
  // Told about every refused change (a line of text); the server process logs it as an event.
  void SetOnRefusal(std::function<void(const std::string&)> f) { onRefusal_ = std::move(f); }
  int ChangesWithoutKeys() const;

  int Count(const char tag[4]) const;
  std::vector<std::vector<unsigned char>> Requests() const;
  // The SQL of the last "SQL1" as SQLite ran it.
  std::string LastSql() const;

 private:
  explicit SqliteDispatcher(sqlite3* db) : db_(db) {}
  void AnswerDefinition(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);
  void AnswerFragment(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);
  void AnswerSql(const std::vector<unsigned char>& request, bool collections, std::vector<unsigned char>* reply);
  void AnswerBucket(const std::vector<unsigned char>& request, bool stem, std::vector<unsigned char>* reply);
  void AnswerChange(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);
  bool AnswerLocked(const std::vector<unsigned char>& request, bool pipe, std::vector<unsigned char>* reply);
  // The table as "zn"."t" or "main"."t" when it exists (zn first); empty when it does not.
  std::string QualifiedTable(const std::string& table);
  std::vector<std::string> TableColumns(const std::string& qualified);
  void Refuse(const std::string& what);

  mutable std::mutex lock_;
  sqlite3* db_;
  std::vector<std::vector<unsigned char>> requests_;
  std::string lastSql_;
  SqlForm form_ = SqlForm::kArray;
  Fault fault_ = Fault::kNone;
  int changesWithoutKeys_ = 0;
  std::function<void(const std::string&)> onRefusal_;
  // The room of the last "SQL1" answer, reused by the next: its column strings and its record.
  std::vector<std::string> answerColumns_;
  records::QornLibClient answer_;
};

// The answer a fault stands in with.
std::vector<unsigned char> FaultAnswer(SqliteDispatcher::Fault fault);

}  // namespace lw::data_server
