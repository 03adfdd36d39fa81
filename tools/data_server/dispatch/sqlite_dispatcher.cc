#include "tools/data_server/dispatch/sqlite_dispatcher.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <string>

#include "foundation/encoding/little_endian.h"
#include "records/client/definition_record.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/record_walk.h"
#include "tools/data_server/dispatch/reference_answer.h"
#include "tools/data_server/dispatch/sql_dialect.h"

namespace lw::data_server {

namespace {

using records::QornLibClient;

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return s_ != nullptr; }
  Statement& Bind(int i, const std::string& text) {
    if (s_) sqlite3_bind_text(s_, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, int value) {
    if (s_) sqlite3_bind_int(s_, i, value);
    return *this;
  }
  bool Step() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }
  int Int(int i) { return sqlite3_column_int(s_, i); }
  bool IsNull(int i) { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::string Text(int i) {
    const unsigned char* t = sqlite3_column_text(s_, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, i))) : "";
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

std::vector<unsigned char> Bytes(const QornLibClient& c) {
  return std::vector<unsigned char>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

std::vector<unsigned char> Bare(const char tag[4]) {
  return {static_cast<unsigned char>(tag[0]), static_cast<unsigned char>(tag[1]), static_cast<unsigned char>(tag[2]),
          static_cast<unsigned char>(tag[3]), 8, 0, 0, 0};
}

bool TextField(const std::vector<unsigned char>& request, u32 id, std::string* out) {
  records::internal::Found f;
  const records::ByteRange fields = records::DefinitionRecordFields(request.data(), static_cast<i32>(request.size()));
  if (!records::internal::FindNth(fields, id, 0, &f) || (f.type != 's' && f.type != 't')) return false;
  out->assign(reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.length));
  return true;
}

bool IdField(const std::vector<unsigned char>& request, u32 id, i32 words[8]) {
  records::internal::Found f;
  const records::ByteRange fields = records::DefinitionRecordFields(request.data(), static_cast<i32>(request.size()));
  if (!records::internal::FindNth(fields, id, 0, &f) || f.length != 32) return false;
  for (int i = 0; i < 8; ++i) words[i] = foundation::LoadI32(f.data + 4 * i);
  return true;
}

int TypeCode(const std::string& declared) {
  std::string t;
  for (char c : declared) t += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (t.find("INT") != std::string::npos) return 4;
  if (t.find("REAL") != std::string::npos || t.find("DOUB") != std::string::npos) return 16;
  if (t.find("TEXT") != std::string::npos || t.find("CHAR") != std::string::npos) return 32;
  return 0;
}

void AddText(QornLibClient* c, u32 id, const std::string& text) {
  c->AddString(id, reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()));
}

}  // namespace

std::unique_ptr<SqliteDispatcher> SqliteDispatcher::Open(const std::string& seed, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "no memory";
    sqlite3_close(db);
    return nullptr;
  }
  if (PrepareDialect(db) != SQLITE_OK) {
    if (error) *error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  char* message = nullptr;
  if (sqlite3_exec(db, seed.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    if (error) *error = message ? message : "seed failed";
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  return std::unique_ptr<SqliteDispatcher>(new SqliteDispatcher(db));
}

SqliteDispatcher::~SqliteDispatcher() { sqlite3_close(db_); }

int SqliteDispatcher::Count(const char tag[4]) const {
  std::lock_guard<std::mutex> guard(lock_);
  int n = 0;
  for (const auto& r : requests_) n += r.size() >= 4 && std::memcmp(r.data(), tag, 4) == 0;
  return n;
}

std::vector<std::vector<unsigned char>> SqliteDispatcher::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

bool SqliteDispatcher::Answer(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.push_back(request);
  if (request.size() >= 8 && std::memcmp(request.data(), "DMET", 4) == 0) {
    AnswerDefinition(request, reply);
  } else if (request.size() >= 8 && std::memcmp(request.data(), "QFRG", 4) == 0) {
    AnswerFragment(request, reply);
  } else if (request.size() >= 8 && std::memcmp(request.data(), "SQL1", 4) == 0) {
    AnswerSql(request, reply);
  } else if (request.size() >= 8 && std::memcmp(request.data(), "DATR", 4) == 0) {
    AnswerReferenceData(db_, request, reply);
  } else {
    *reply = Bare("QEOF");
  }
  return true;
}

void SqliteDispatcher::AnswerDefinition(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  std::string table;
  i32 id[8] = {};
  int flags = 0;
  const bool byId = !TextField(request, 10, &table) && !TextField(request, 18, &table) && IdField(request, 14, id);
  if (byId) {
    Statement q(db_, "SELECT tbl, flags FROM zn_gid WHERE w0=? AND w1=? AND w2=? AND w3=? AND w4=? AND w5=? AND w6=? AND w7=?");
    for (int i = 0; i < 8; ++i) q.Bind(i + 1, id[i]);
    if (q.Step()) {
      table = q.Text(0);
      flags = q.Int(1);
    }
  }
  Statement exists(db_, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=? AND name NOT LIKE 'zn\\_%' ESCAPE '\\'");
  exists.Bind(1, table);
  if (table.empty() || !exists.Step() || exists.Int(0) == 0) {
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
  Statement columns(db_, "SELECT name, type FROM pragma_table_info(?) ORDER BY cid");
  columns.Bind(1, table);
  while (columns.Step()) {
    const std::string name = columns.Text(0);
    c.OpenSubRecord("DMEF");
    AddText(&c, 11, name);
    c.AddLong(12, static_cast<u32>(TypeCode(columns.Text(1))));
    Statement meta(db_, "SELECT min, max, key, domain FROM zn_meta WHERE tbl=? AND col=?");
    meta.Bind(1, table).Bind(2, name);
    if (meta.ok() && meta.Step()) {
      if (!meta.IsNull(3)) c.AddLong(14, static_cast<u32>(meta.Int(3)));
      if (!meta.IsNull(2)) c.AddLong(21, static_cast<u32>(meta.Int(2)));
      if (!meta.IsNull(1)) c.AddLong(30, static_cast<u32>(meta.Int(1)));
      if (!meta.IsNull(0)) c.AddLong(31, static_cast<u32>(meta.Int(0)));
    }
    c.CloseSubRecord();
  }
  Statement present(db_, "SELECT prompt FROM zn_present WHERE tbl=?");
  present.Bind(1, table);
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
  IdField(request, 2, id);
  std::string left;
  TextField(request, 7, &left);
  records::internal::Found op;
  const records::ByteRange fields = records::DefinitionRecordFields(request.data(), static_cast<i32>(request.size()));
  const int opByte = records::internal::FindNth(fields, 4, 0, &op) && op.length >= 1 ? op.data[0] : -1;
  Statement q(db_,
              "SELECT count(*) FROM zn_fragment WHERE w0=? AND w1=? AND w2=? AND w3=? AND w4=? AND w5=? AND w6=? AND "
              "w7=? AND op=? AND left_text=?");
  for (int i = 0; i < 8; ++i) q.Bind(i + 1, id[i]);
  q.Bind(9, opByte).Bind(10, left);
  const bool known = q.ok() && q.Step() && q.Int(0) > 0;
  *reply = Bare(known ? "QDNE" : "QNAK");
}

namespace {

// One column's values in row order, as compact values: 0 null, 4 i32, 16 double, 32 u32 length and text,
// 33 empty text.
void AppendCompact(sqlite3_stmt* s, int column, std::string* out) {
  auto put = [out](const void* data, size_t n) { out->append(static_cast<const char*>(data), n); };
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_NULL:
      out->push_back(0);
      return;
    case SQLITE_INTEGER: {
      const sqlite3_int64 v = sqlite3_column_int64(s, column);
      if (v >= INT32_MIN && v <= INT32_MAX) {
        u8 bytes[5] = {4};
        foundation::StoreU32(bytes + 1, static_cast<u32>(static_cast<i32>(v)));
        put(bytes, 5);
        return;
      }
      [[fallthrough]];
    }
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(s, column);
      out->push_back(16);
      put(&d, 8);
      return;
    }
    default: {
      const unsigned char* text = sqlite3_column_text(s, column);
      const u32 n = static_cast<u32>(sqlite3_column_bytes(s, column));
      if (n == 0) {
        out->push_back(33);
        return;
      }
      u8 bytes[5] = {32};
      foundation::StoreU32(bytes + 1, n);
      put(bytes, 5);
      put(text, n);
    }
  }
}

std::vector<unsigned char> SqlError(int code) {
  QornLibClient error;
  error.StartRecord("QOER");
  error.AddLong(1, 1);
  error.AddLong(2, static_cast<u32>(code));
  error.AddLong(3, 0);
  return Bytes(error);
}

}  // namespace

void SqliteDispatcher::AnswerSql(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  std::string sql;
  if (!TextField(request, 19, &sql)) {
    *reply = SqlError(SQLITE_MISUSE);
    return;
  }
  lastSql_ = RewriteDialect(sql);
  // Every statement of the text runs, as a server would run them: an injected second statement shows its
  // real effect. The answer is the rows of the first statement that has columns.
  std::vector<std::string> names;
  std::vector<std::string> columns;
  bool haveRows = false;
  const char* tail = lastSql_.c_str();
  while (tail && *tail) {
    sqlite3_stmt* s = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(db_, tail, -1, &s, &next);
    if (rc != SQLITE_OK) {
      *reply = SqlError(rc);
      return;
    }
    if (!s) break;  // only blanks or a comment left
    const int count = sqlite3_column_count(s);
    const bool collect = !haveRows && count > 0;
    if (collect) {
      haveRows = true;
      for (int c = 0; c < count; ++c) names.emplace_back(sqlite3_column_name(s, c));
      columns.assign(static_cast<size_t>(count), std::string());
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
      if (!collect) continue;
      for (int c = 0; c < count; ++c) AppendCompact(s, c, &columns[static_cast<size_t>(c)]);
    }
    sqlite3_finalize(s);
    if (step != SQLITE_DONE) {
      *reply = SqlError(step);
      return;
    }
    tail = next;
  }
  QornLibClient c;
  c.StartRecord("ARAY");
  for (const std::string& name : names) {
    c.OpenSubRecord("COLD");
    AddText(&c, 3, name);
    c.CloseSubRecord();
  }
  c.AddLong(2, static_cast<u32>(names.size()));
  for (const std::string& values : columns) {
    c.AddString(7, reinterpret_cast<const u8*>(values.data()), static_cast<i32>(values.size()));
  }
  *reply = Bytes(c);
}

std::string SqliteDispatcher::LastSql() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lastSql_;
}

}  // namespace lw::data_server
