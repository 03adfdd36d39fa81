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
//   "DATR"  a whole reference table (reference_answer.h).
//   other   "QEOF".
// Side tables the seed may create (all optional):
//   zn_meta(tbl, col, min, max, key, domain)  zn_gid(tbl, w0..w7, flags)  zn_present(tbl, prompt)
//   zn_rel(tbl, text3, number4, text5)  zn_tvch(tbl, f20, f21, text3, text4, text30)
//   zn_fragment(w0..w7, op, left_text)
// Names from requests are only ever bound as values, never pasted into SQL.
//
// Thread-safe: one lock around the database and the counters.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

  int Count(const char tag[4]) const;
  std::vector<std::vector<unsigned char>> Requests() const;
  // The SQL of the last "SQL1" as SQLite ran it.
  std::string LastSql() const;

 private:
  explicit SqliteDispatcher(sqlite3* db) : db_(db) {}
  void AnswerDefinition(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);
  void AnswerFragment(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);
  void AnswerSql(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply);

  mutable std::mutex lock_;
  sqlite3* db_;
  std::vector<std::vector<unsigned char>> requests_;
  std::string lastSql_;
};

}  // namespace lw::data_server
