// The fixture's row answers: "SQL1", "BUCK" / "STEM" and the "DATI" change records, plus the
// fault answers that stand in for a misbehaving server.
#include <algorithm>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "tools/data_server/dispatch/dispatch_helpers.h"
#include "tools/data_server/dispatch/sql_dialect.h"
#include "tools/data_server/dispatch/sqlite_dispatcher.h"

namespace lw::data_server {

using records::QornLibClient;
using namespace internal;

namespace {

// The rows of a statement, one column at a time, in both encodings answers use.
struct Rows {
  int error = 0;  // an SQLite code, 0 when the statements ran
  std::vector<std::string> names;
  std::vector<std::string> compact;  // per column: compact values (column-major "ARAY")
  std::vector<std::string> markers;  // per column: column-file markers ("DATC")
  // Counts only the rows that were kept, not those of later statements.
  int count = 0;
};

enum class Encoding { kCompact, kMarkers };

// Takes the rows of a prepared statement (finalized by the caller) in one encoding. The column strings
// are those of `room` when given (an earlier answer's), emptied: a long answer reuses their room.
void Collect(sqlite3_stmt* s, Rows* rows, bool keep, Encoding encoding, std::vector<std::string>* room = nullptr) {
  // 0 for a statement that returns no rows, such as an INSERT; it still has to be stepped below to
  // take effect.
  const int count = sqlite3_column_count(s);
  if (keep) {
    for (int c = 0; c < count; ++c) rows->names.emplace_back(sqlite3_column_name(s, c));
    std::vector<std::string>& used = encoding == Encoding::kCompact ? rows->compact : rows->markers;
    std::vector<std::string>& other = encoding == Encoding::kCompact ? rows->markers : rows->compact;
    // Taking over the strings and then clearing them keeps the memory they already own. The resize
    // adds empty strings or drops spare ones when the number of columns differs.
    if (room) used = std::move(*room);
    used.resize(static_cast<size_t>(count));
    for (std::string& column : used) column.clear();
    // The encoding not in use also gets one empty string per column, so both vectors can be
    // indexed by column number.
    other.assign(static_cast<size_t>(count), std::string());
  }
  int step;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    // Rows that are not wanted are still stepped through, so the statement runs to its end.
    if (!keep) continue;
    ++rows->count;
    for (int c = 0; c < count; ++c) {
      if (encoding == Encoding::kCompact) {
        AppendCompact(s, c, &rows->compact[static_cast<size_t>(c)]);
      } else {
        AppendMarker(s, c, &rows->markers[static_cast<size_t>(c)]);
      }
    }
  }
  if (step != SQLITE_DONE) rows->error = step;
}

// Every statement of the text runs, as a server would run them: an injected second statement shows its
// real effect. The rows are those of the first statement that has columns (their strings `room`'s, as
// Collect takes them).
Rows RunText(sqlite3* db, const std::string& sql, Encoding encoding, std::vector<std::string>* room = nullptr) {
  // With "insert ...; select a ...; select b ..." all three statements run and the rows are those
  // of "select a". An error stops the run, but what earlier statements did stays done.
  Rows rows;
  bool haveRows = false;
  const char* tail = sql.c_str();
  while (tail && *tail) {
    sqlite3_stmt* s = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(db, tail, -1, &s, &next);
    if (rc != SQLITE_OK) {
      // Nothing to finalize here: SQLite leaves the statement null when preparing fails.
      rows.error = rc;
      return rows;
    }
    if (!s) break;  // only blanks or a comment left
    // True for at most one statement, so the names are filled once and the room is taken over
    // once.
    const bool keep = !haveRows && sqlite3_column_count(s) > 0;
    haveRows = haveRows || keep;
    Collect(s, &rows, keep, encoding, room);
    // Finalized before the error is looked at, so a failed step does not leave the statement open.
    sqlite3_finalize(s);
    if (rows.error) return rows;
    tail = next;
  }
  return rows;
}

// The answer is written with c (cleared first) into *reply; both keep their room for the next answer.
void ArrayAnswer(const Rows& rows, QornLibClient* c, std::vector<unsigned char>* reply) {
  c->Clear();
  // The record's size is known from its parts: one buffer, never grown and copied along the way.
  size_t size = 64;
  // An allowance per field on top of its bytes. One column "code" with 10 bytes of values gives 64
  // + 36 + 26 = 126.
  for (const std::string& name : rows.names) size += name.size() + 32;
  for (const std::string& values : rows.compact) size += values.size() + 16;
  // The limit keeps the cast to i32 in range; a larger answer is written without reserving first.
  if (size < 0x40000000) c->ReserveTxAhead(static_cast<i32>(size));
  c->StartRecord("ARAY");
  for (const std::string& name : rows.names) {
    c->OpenSubRecord("COLD");
    AddText(c, 3, name);
    c->CloseSubRecord();
  }
  // Written after the column descriptions and before the values, whose order is that of the names.
  c->AddLong(2, static_cast<u32>(rows.names.size()));
  for (const std::string& values : rows.compact) {
    c->AddString(7, reinterpret_cast<const u8*>(values.data()), static_cast<i32>(values.size()));
  }
  reply->assign(c->GetTxBuffer(), c->GetTxBuffer() + c->GetTxLength());
}

// For answers that are not worth keeping room for: a fresh record and reply each time.
std::vector<unsigned char> ArrayAnswer(const Rows& rows) {
  QornLibClient c;
  std::vector<unsigned char> reply;
  ArrayAnswer(rows, &c, &reply);
  return reply;
}

// Expects rows collected as markers; with compact ones the columns would be named but empty.
// Statements that return no columns give a "DATS" with nothing in it.
std::vector<unsigned char> CollectionAnswer(const Rows& rows) {
  QornLibClient c;
  c.StartRecord("DATS");
  for (size_t i = 0; i < rows.names.size(); ++i) {
    QornLibClient column;
    column.StartRecord("DATC");
    AddText(&column, 20, rows.names[i]);
    column.AddString(9, reinterpret_cast<const u8*>(rows.markers[i].data()), static_cast<i32>(rows.markers[i].size()));
    // The same row count is repeated in every column's record.
    column.AddLong(7, static_cast<u32>(rows.count));
    c.EmbedRecord(&column);
  }
  return Bytes(c);
}

// The operator of a plain "STEP" (its field 2 byte) in SQL; null for none or an unknown one.
const char* StepOperator(int code) {
  switch (code) {
    case 0: return "=";
    case 60: return "<";
    case 2: return "<=";
    case 3: return ">";
    case 4: return ">=";
    case 5: return "<>";
    default: return nullptr;
  }
}

// A value of a change record's pair, bound at index i.
void BindPairValue(sqlite3_stmt* s, int i, const foundation::FieldValue& v) {
  using namespace foundation;
  // Tested before the types, so a null of whatever type is bound as NULL.
  if (v.IsNull()) {
    sqlite3_bind_null(s, i);
  } else if (v.type == kFvLong) {
    sqlite3_bind_int(s, i, v.GetLongRaw());
  } else if (v.type == kFvLong64) {
    sqlite3_bind_int64(s, i, v.GetLong64());
  } else if (v.type == kFvDouble) {
    // Money is read through GetDouble and other doubles through GetDoubleRaw.
    sqlite3_bind_double(s, i, v.subtype == kFvsMoney ? v.GetDouble() : v.GetDoubleRaw());
  } else if (v.type == kFvBytes || v.type == kFvRelative) {
    // The value whole: its bytes with their length, a NUL or a long text included.
    const u8* bytes = v.GetStoredBytes();
    const int n = v.GetByteCount();
    // An empty value is bound as '' with length 0. Passing a null pointer would make SQLite bind
    // NULL instead, which "= ?" never matches.
    sqlite3_bind_text(s, i, bytes && n > 0 ? reinterpret_cast<const char*>(bytes) : "", bytes && n > 0 ? n : 0,
                      SQLITE_TRANSIENT);
  } else {
    // Dates and other kinds by their text form, which is short.
    foundation::FieldValue copy(v);
    // Room for four characters per stored byte and 64 more, but at least 256: 100 bytes give 464.
    std::vector<char> text(static_cast<size_t>(std::max(256, copy.GetByteCount() * 4 + 64)));
    copy.ToText(text.data(), static_cast<i32>(text.size()));
    sqlite3_bind_text(s, i, text.data(), -1, SQLITE_TRANSIENT);
  }
}

}  // namespace

// Builds the whole reply without looking at the request or the database. AnswerLocked calls it
// only when a fault is set, so the default case is not reached from there.
std::vector<unsigned char> FaultAnswer(SqliteDispatcher::Fault fault) {
  switch (fault) {
    case SqliteDispatcher::Fault::kQerr: return Bare("QERR");
    case SqliteDispatcher::Fault::kQoer: return ErrorAnswer(7, 8, 9);
    case SqliteDispatcher::Fault::kText500: {
      // Plain text with no record tag, for clients that have to recognise a reply that is not a
      // record.
      const std::string text = "500 Internal Server Error\r\n\r\n";
      return std::vector<unsigned char>(text.begin(), text.end());
    }
    case SqliteDispatcher::Fault::kWide: {
      Rows rows;
      // Columns c0 to c832, each holding a single one-byte value, so the reply is one row wide
      // enough to pass 832 slots.
      for (int i = 0; i < 833; ++i) {
        rows.names.push_back("c" + std::to_string(i));
        rows.compact.push_back(std::string(1, '\x14'));
      }
      return ArrayAnswer(rows);
    }
    default: return Bare("QEOF");
  }
}

// Also accepts "none", which clears the fault. An unknown name returns false and leaves the
// current fault in place.
bool SqliteDispatcher::SetFault(const std::string& name) {
  if (name == "qerr") fault_ = Fault::kQerr;
  else if (name == "qoer") fault_ = Fault::kQoer;
  else if (name == "text500") fault_ = Fault::kText500;
  else if (name == "wide") fault_ = Fault::kWide;
  else if (name == "none") fault_ = Fault::kNone;
  else return false;
  return true;
}

int SqliteDispatcher::ChangesWithoutKeys() const {
  std::lock_guard<std::mutex> guard(lock_);
  return changesWithoutKeys_;
}

// Runs while the lock is held, so the callback must not call back into methods that take it, such
// as Count or Requests.
void SqliteDispatcher::Refuse(const std::string& what) {
  if (onRefusal_) onRefusal_(what);
}

// The name is compared exactly, case included, and only real tables count, not views. The result
// is already quoted, so callers can put it straight into SQL.
std::string SqliteDispatcher::QualifiedTable(const std::string& table) {
  if (table.empty()) return "";
  for (const char* schema : {"zn", "main"}) {
    // The schema comes from the fixed list above and can be pasted; the table name is bound.
    Statement q(db_, std::string("SELECT count(*) FROM ") + schema + ".sqlite_master WHERE type='table' AND name=?");
    q.Bind(1, table);
    if (q.ok() && q.Step() && q.Int(0) > 0) return QuoteIdentifier(schema) + "." + QuoteIdentifier(table);
  }
  return "";
}

// Preparing the query is enough to learn the names, so no row is read. The argument is pasted into
// the SQL and must come from QualifiedTable. On failure the list is empty, and every column check
// against it then fails.
std::vector<std::string> SqliteDispatcher::TableColumns(const std::string& qualified) {
  std::vector<std::string> names;
  Statement q(db_, "SELECT * FROM " + qualified + " LIMIT 0");
  if (!q.ok()) return names;
  for (int c = 0; c < sqlite3_column_count(q.get()); ++c) names.emplace_back(sqlite3_column_name(q.get(), c));
  return names;
}

void SqliteDispatcher::AnswerSql(const std::vector<unsigned char>& request, bool collections,
                                 std::vector<unsigned char>* reply) {
  std::string sql;
  // Without the text nothing runs, and LastSql keeps the previous statement.
  if (!TextField(request, 19, &sql)) {
    *reply = ErrorAnswer(1, SQLITE_MISUSE, 0);
    return;
  }
  // Stored before it runs, so LastSql also shows a statement that SQLite refused.
  lastSql_ = RewriteDialect(sql);
  if (collections) {
    const Rows rows = RunText(db_, lastSql_, Encoding::kMarkers);
    *reply = rows.error ? ErrorAnswer(1, rows.error, 0) : CollectionAnswer(rows);
    return;
  }
  // Long answers reuse the room of the last one: the column strings, the record and the reply.
  Rows rows = RunText(db_, lastSql_, Encoding::kCompact, &answerColumns_);
  if (rows.error) {
    *reply = ErrorAnswer(1, rows.error, 0);
  } else {
    ArrayAnswer(rows, &answer_, reply);
  }
  // Gives the strings back for the next answer, which must wait until the reply has been written
  // from them. When no statement returned columns, answerColumns_ was never moved out and is left
  // alone.
  if (!rows.compact.empty()) answerColumns_ = std::move(rows.compact);
}

void SqliteDispatcher::AnswerBucket(const std::vector<unsigned char>& request, bool stem,
                                    std::vector<unsigned char>* reply) {
  std::string name;
  // The name sits in field 20 for a stem, the field that holds the row limit for a bucket.
  TextField(request, stem ? 20 : 3, &name);
  // Used as a table name itself when zn_bucket is absent or has no entry for it.
  std::string table = name;
  Statement map(db_, "SELECT tbl FROM zn_bucket WHERE name=?");
  map.Bind(1, name);
  if (map.ok() && map.Step()) table = map.Text(0);
  const std::string qualified = QualifiedTable(table);
  if (qualified.empty()) {
    *reply = ErrorAnswer(1, SQLITE_ERROR, 0);
    return;
  }
  const std::vector<std::string> columns = TableColumns(qualified);
  // "WHERE 1" lets every condition be added with AND. A step on qty with operator 4 appends AND
  // "qty" >= ? and leaves its value for binding.
  std::string sql = "SELECT * FROM " + qualified + " WHERE 1";
  std::vector<std::string> values;
  bool bad = false;
  records::FieldIterator it(RequestFields(request));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.type != '+' || f.length < 8 || std::memcmp(f.data, "STEP", 4) != 0) continue;
    const records::ByteRange step = records::DefinitionRecordFields(f.data, f.length);
    records::FieldView op, left, right;
    if (!records::FindField(step, 2, &op) || op.length < 1) continue;
    const char* sqlOp = StepOperator(op.data[0]);
    if (!sqlOp) continue;  // no operator: no condition
    if (!records::FindField(step, 3, &left) || !records::FindField(step, 4, &right)) {
      // A condition that lacks its column or value refuses the whole request; dropping it would
      // return more rows than were asked for.
      bad = true;
      break;
    }
    const std::string column(reinterpret_cast<const char*>(left.data), static_cast<size_t>(left.length));
    bool known = false;
    for (const std::string& c : columns) known = known || c == column;
    // The name is pasted into the SQL, so it has to equal one of the table's own columns exactly
    // and be a text field.
    if (!known || (left.type != 's' && left.type != 't')) {
      bad = true;
      break;
    }
    foundation::FieldValue v;
    QornLibClient::FieldToValue(right.data, right.length, right.type, &v);
    char text[1024];
    v.ToText(text, sizeof text);
    sql += " AND " + QuoteIdentifier(column) + " " + sqlOp + " ?";
    // Kept in the order of the question marks, which is the order of binding below.
    values.emplace_back(text);
  }
  i32 limit = -1;
  // A limit of 0 is applied and gives no rows; a missing or negative one means no limit.
  if (!stem && IntField(request, 20, &limit) && limit >= 0) sql += " LIMIT " + std::to_string(limit);
  if (bad) {
    *reply = ErrorAnswer(1, SQLITE_ERROR, 0);
    return;
  }
  Statement q(db_, sql);
  if (!q.ok()) {
    *reply = ErrorAnswer(1, SQLITE_ERROR, 0);
    return;
  }
  for (size_t i = 0; i < values.size(); ++i) q.Bind(static_cast<int>(i + 1), values[i]);
  Rows rows;
  // The names are taken before the first step, so a search that finds nothing still describes its
  // columns.
  Collect(q.get(), &rows, true, Encoding::kCompact);
  *reply = rows.error ? ErrorAnswer(1, rows.error, 0) : ArrayAnswer(rows);
}

void SqliteDispatcher::AnswerChange(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
  std::string table;
  i32 id[8] = {};
  // When an id is present it decides alone: an unknown one leads to the error answer, and the
  // table name in field 10 is not tried.
  if (IdField(request, 2, id)) {
    Statement q(db_, "SELECT tbl FROM zn_gid WHERE w0=? AND w1=? AND w2=? AND w3=? AND w4=? AND w6=? AND w7=?");
    // The id words to bind, skipping word 5, which the query above does not compare.
    const int words[7] = {0, 1, 2, 3, 4, 6, 7};
    for (int i = 0; i < 7; ++i) q.Bind(i + 1, id[words[i]]);
    if (q.ok() && q.Step()) table = q.Text(0);
  } else {
    TextField(request, 10, &table);
  }
  const std::string qualified = QualifiedTable(table);
  if (qualified.empty()) {
    *reply = ErrorAnswer(1, SQLITE_ERROR, 0);
    return;
  }
  const std::vector<std::string> columns = TableColumns(qualified);
  std::string where;
  TextField(request, 15, &where);
  i32 action = 0;
  IntField(request, 11, &action);

  // The pairs in order: a name field (17 key, 70 new value) and the value field after it.
  struct Pair {
    bool key;
    std::string name;
    foundation::FieldValue value;
  };
  std::vector<Pair> pairs;
  bool badName = false;
  records::FieldIterator it(RequestFields(request));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id == 17 || f.id == 70) {
      Pair p{f.id == 17, std::string(reinterpret_cast<const char*>(f.data), static_cast<size_t>(f.length)), {}};
      bool known = false;
      for (const std::string& c : columns) known = known || c == p.name;
      badName = badName || !known;
      pairs.push_back(std::move(p));
    } else if ((f.id == 71 || f.id == 73 || f.id == 75 || f.id == 76) && !pairs.empty()) {
      QornLibClient::FieldToValue(f.data, f.length, f.type, &pairs.back().value);
    }
  }
  // One unknown column refuses the whole change before any SQL is built from the names.
  if (badName) {
    *reply = ErrorAnswer(1, SQLITE_ERROR, 0);
    return;
  }
  std::string sql;
  std::vector<const foundation::FieldValue*> bound;
  std::string keys;
  for (const Pair& p : pairs) {
    if (!p.key) continue;
    keys += " AND " + QuoteIdentifier(p.name) + " = ?";
  }
  const bool namesRows = action == 'E' || action == 'D';
  // A where text alone is not enough to edit or delete; at least one key pair is needed. This
  // comes before the statement is built, so a refused change touches no rows.
  if (namesRows && keys.empty()) {
    ++changesWithoutKeys_;
    Refuse(std::string("change without keys ") + static_cast<char>(action));
    *reply = ErrorAnswer(1, SQLITE_CONSTRAINT, 0);
    return;
  }
  // The parentheses keep an OR in the where text from bypassing the keys: (a = 1 OR b = 2) AND
  // "code" = ? still names only the rows with that key. Without a where text the condition is 1
  // and the keys decide alone.
  const std::string condition = " WHERE (" + (where.empty() ? std::string("1") : RewriteDialect(where)) + ")" + keys;
  if (action == 'E') {
    std::string sets;
    for (const Pair& p : pairs) {
      if (p.key) continue;
      sets += (sets.empty() ? "" : ", ") + QuoteIdentifier(p.name) + " = ?";
      // Points into pairs, which must not grow from here on, as that could move its elements.
      bound.push_back(&p.value);
    }
    // An edit without new values changes nothing and is answered as done.
    if (sets.empty()) {
      *reply = Bare("QEOF");
      return;
    }
    sql = "UPDATE " + qualified + " SET " + sets + condition;
  } else if (action == 'D') {
    sql = "DELETE FROM " + qualified + condition;
  } else if (action == 'I') {
    std::string names, marks;
    for (const Pair& p : pairs) {
      // An insert uses only the new values; key pairs and the where text play no part in it.
      if (p.key) continue;
      names += (names.empty() ? "" : ", ") + QuoteIdentifier(p.name);
      marks += marks.empty() ? "?" : ", ?";
      bound.push_back(&p.value);
    }
    sql = "INSERT INTO " + qualified + " (" + names + ") VALUES (" + marks + ")";
  } else {
    *reply = ErrorAnswer(1, SQLITE_MISUSE, 0);
    return;
  }
  // The keys follow the new values, because their question marks come later in the text. For SET
  // "qty" = ? WHERE (1) AND "code" = ? the quantity is bound at 1 and the code at 2. An insert has
  // no marks for keys, so binding them would run past its parameters.
  if (namesRows) {
    for (const Pair& p : pairs) {
      if (p.key) bound.push_back(&p.value);
    }
  }
  Statement q(db_, sql);
  if (!q.ok()) {
    *reply = ErrorAnswer(1, SQLITE_ERROR, 0);
    return;
  }
  for (size_t i = 0; i < bound.size(); ++i) BindPairValue(q.get(), static_cast<int>(i + 1), *bound[i]);
  // One step runs the whole change. An edit or delete that matches no row also ends with
  // SQLITE_DONE and is answered "QEOF".
  const int rc = sqlite3_step(q.get());
  *reply = rc == SQLITE_DONE ? Bare("QEOF") : ErrorAnswer(1, rc, 0);
}

}  // namespace lw::data_server
