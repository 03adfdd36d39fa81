// Hostile values and names through every kind of where fragment, run end to end: each fragment goes as
// "SQL1" to the data-server fixture process, which runs it on SQLite. The rows it answers must be the rows
// SQLite gives for the same condition with the value bound as a parameter, or the fragment is refused, or
// the server answers an error; never a wider set, and the table never changes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data/predicates/http_predicate.h"
#include "data/testing/data_test_wiring.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "tools/data_server/dispatch/sql_dialect.h"
#include "transport/client_transact.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"

namespace lw::data {
namespace {

using transport::testing::DataServerProcess;

std::string LongValueWithQuote() {
  std::string v(300, 'q');
  v[276] = '\'';
  return v;
}

const std::vector<std::string> kValues = {
    "O'Neil",
    "x' or '1'='1",
    "5--",
    "1;delete from zn.items",
    "\\' or 1=1 --",
    LongValueWithQuote(),
    std::string("ab\0' or 1=1 --", 14),
    "5",
    "1-1",
    "-",
    "1.2.3",
    "%",
    "",
    "today--",
    "1-mar-2020",
    "q'); drop table zn.items; --",
    // Texts SQL reads as another number than they spell, or as none.
    "05",
    "007",
    "5.",
    ".5",
    "-0",
    "5.0",
    "0.00001",
    "12345678901234567890",
    "1234567890123456789012345678901234567890",
    "5,05",
    "5,",
    ",",
    "-0.5",
    "0",
};

std::string Rows() {
  std::string rows =
      "CREATE TABLE zn.items(name TEXT, qty INTEGER, d TEXT);\n"
      "INSERT INTO zn.items VALUES('O''Neil', 5, '2020-03-01'), ('x'' or ''1''=''1', 1, '2020-03-02'),"
      " ('5--', 2, NULL), ('plain', 5, '2020-03-01'), ('1;delete from zn.items', 3, ''),"
      " ('\\'' or 1=1 --', 4, '2021-01-01'), ('Bob', 6, '2020-02-29'), ('ab', 7, NULL), ('5', 5, NULL),"
      " ('" + std::string(276, 'q') + "''" + std::string(23, 'q') + "', 9, NULL);\n";
  return rows;
}

// The oracle: the same rows in this process, the condition written with the value bound as a parameter.
class Oracle {
 public:
  Oracle() {
    sqlite3_open(":memory:", &db_);
    lw::data_server::PrepareDialect(db_);
    sqlite3_exec(db_, Rows().c_str(), nullptr, nullptr, nullptr);
  }
  ~Oracle() { sqlite3_close(db_); }
  // condition holds '?' for each of values.
  std::vector<std::string> Run(const std::string& condition, const std::vector<std::string>& values) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    const std::string sql = "select rowid from zn.items where " + condition + " order by rowid";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    for (size_t i = 0; i < values.size(); ++i) {
      sqlite3_bind_text(s, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    }
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(std::to_string(sqlite3_column_int(s, 0)));
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Answer {
  bool error = false;
  std::vector<std::string> rows;  // first column, as text
};

class WhereInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(server_.File("seed.sql")) << Rows();
    ASSERT_TRUE(server_.Start({"--handler", "sqlite", "--seed", server_.File("seed.sql")}));
    host_ = transport::QornLibHost::Create(server_.Spec().c_str(), 0, nullptr);
    ASSERT_NE(host_, nullptr);
  }
  void TearDown() override {
    if (host_) host_->Delete();
  }

  Answer Sql(const std::string& sql) {
    records::QornLibClient request(host_);
    request.StartRecord("SQL1");
    request.AddString(19, reinterpret_cast<const u8*>(sql.data()), static_cast<i32>(sql.size()));
    records::QornLibErrorBlock status;
    records::QornLibRequestAddress address;
    Answer a;
    const u8* rx = request.GetRxBuffer();
    if (transport::Transact(&request, &status, &address) == 0 || !(rx = request.GetRxBuffer()) ||
        request.GetRxLength() < 8 || std::string(reinterpret_cast<const char*>(rx), 4) != "ARAY") {
      a.error = true;
      return a;
    }
    foundation::FieldValue column;
    if (!request.GetFieldValue(7, &column, 0)) return a;
    const u8* p = column.GetStoredBytes();
    const u8* end = p + column.GetByteCount();
    while (p && p < end) {
      foundation::FieldValue value;
      const u8* before = p;
      records::QornLibClient::ReadCompactValue(&p, end, &value);
      if (p <= before) break;
      char text[64];
      value.ToText(text, sizeof text);
      a.rows.emplace_back(text);
    }
    return a;
  }

  // The fragment (empty: refused) against the oracle's rows for the bound condition.
  void Check(const std::string& label, const std::string& fragment, const std::vector<std::string>& expected,
             bool mayFail) {
    SCOPED_TRACE(label + " -> [" + fragment + "]");
    if (fragment.empty()) {
      EXPECT_TRUE(mayFail) << "refused where it must not be";
      ++refused_;
      return;
    }
    const Answer a = Sql("select rowid from zn.items where " + fragment + " order by rowid");
    if (a.error) {
      EXPECT_TRUE(mayFail) << "an error where the fragment must run";
      ++errors_;
      return;
    }
    EXPECT_EQ(a.rows, expected);
    ++ran_;
  }

  DataServerProcess server_;
  transport::QornLibHost* host_ = nullptr;
  int ran_ = 0;
  int refused_ = 0;
  int errors_ = 0;
};

QornZunHttpPredicate* Predicate(QornZunHttpPredicate* p, i32 code, const std::string& value) {
  p->SetValue(value);
  p->SetOperatorCode(code);
  return p;
}

// A free-text term after "0", so that the term alone decides; empty when the term is.
std::string Term(const std::string& term) { return term.empty() ? term : "0" + term; }

std::vector<std::string> Items(const std::string& value) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    items.push_back(value.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

TEST_F(WhereInjection, ValuesMatchAsDataOrAreRefused) {
  Oracle oracle;
  const Answer before = Sql("select count(*) from zn.items");
  ASSERT_FALSE(before.error);
  ASSERT_EQ(before.rows, std::vector<std::string>{"10"});

  for (const std::string& value : kValues) {
    const bool hasNul = value.find('\0') != std::string::npos;
    QornZunHttpPredicate p;
    // Text columns take any value as data: these must run, and exactly as the bound condition.
    Check("text =", Predicate(&p, 0, value)->WhereText("name"), oracle.Run("name = ?", {value}), hasNul);
    Check("text like", Predicate(&p, 7, value)->WhereText("name"), oracle.Run("name like '%' || ? || '%'", {value}),
          hasNul);
    Check("text starting ignore case", Predicate(&p, 11, value)->WhereText("name"),
          oracle.Run("lower(name) like lower(? || '%')", {value}), hasNul);
    Check("text =ignorecase", Predicate(&p, 9, value)->WhereText("name"),
          oracle.Run("name = ? COLLATE NOCASE", {value}), hasNul);
    Check("search text", Term(Predicate(&p, 0, value)->SearchText("name")),
          value.empty() ? std::vector<std::string>{} : oracle.Run("0 or lower(name) like lower('%' || ? || '%')", {value}),
          hasNul || value.empty());
    // Generic writers: a bare value must be a number's canonical text; anything else is a quoted literal.
    // Every value runs, the empty one too.
    Check("generic = on text", Predicate(&p, 0, value)->WhereFragment("name"), oracle.Run("name = ?", {value}),
          hasNul);
    Check("generic = on integer", Predicate(&p, 0, value)->WhereFragment("qty"), oracle.Run("qty = ?", {value}),
          hasNul);
    Check("number = on integer", Predicate(&p, 0, value)->WhereNumber("qty"), oracle.Run("qty = ?", {value}), hasNul);
    Check("generic >= on integer", Predicate(&p, 4, value)->WhereNumber("qty"), oracle.Run("qty >= ?", {value}),
          hasNul);
    Check("generic <> on text", Predicate(&p, 5, value)->WhereFragment("name"), oracle.Run("name <> ?", {value}),
          hasNul);
    Check("generic =ignorecase on text", Predicate(&p, 9, value)->WhereFragment("name"),
          oracle.Run(QornZunHttpPredicate::IsBareNumber(value) ? "name = ?" : "name = ? COLLATE NOCASE", {value}),
          hasNul);
    const std::vector<std::string> items = Items(value);
    std::string marks;
    for (size_t i = 0; i < items.size(); ++i) marks += i ? ",?" : "?";
    Check("generic in", Predicate(&p, 12, value)->WhereFragment("name"), oracle.Run("name in (" + marks + ")", items),
          hasNul);
    Check("generic in on integer", Predicate(&p, 12, value)->WhereFragment("qty"),
          oracle.Run("qty in (" + marks + ")", items), hasNul);
    Check("generic not in on integer", Predicate(&p, 13, value)->WhereNumber("qty"),
          oracle.Run("qty not in (" + marks + ")", items), hasNul);
    Check("text in", Predicate(&p, 12, value)->WhereText("name"), oracle.Run("name in (" + marks + ")", items),
          hasNul);
    Check("text not in", Predicate(&p, 13, value)->WhereText("name"), oracle.Run("name not in (" + marks + ")", items),
          hasNul);
    Check("text incomma", Predicate(&p, 22, value)->WhereText("name"),
          value.empty() ? std::vector<std::string>{} : oracle.Run("name in (" + marks + ")", items), hasNul);
    // Dates stand bare inside the date function: only the date grammar passes.
    Check("date =", Predicate(&p, 0, value)->WhereDate("d"), oracle.Run("d = jov$date(?)", {value}), true);
    Check("date on day", Predicate(&p, 100, value)->WhereDate("d"),
          oracle.Run("d >= jov$date(?) and d < jov$date(? || '[+1d]')", {value, value}), true);
    // Free-text number terms take only digits.
    Check("search integer", Term(Predicate(&p, 0, value)->SearchInteger("qty")),
          oracle.Run("0 or qty = ?", {value}), true);
    Check("search amount", Term(Predicate(&p, 0, value)->SearchAmount("qty")),
          oracle.Run("0 or (qty >= ? and qty <= ? || '.99')", {value, value}), true);
    if (hasNul) {
      EXPECT_EQ(Predicate(&p, 0, value)->WhereText("name"), "");
      EXPECT_EQ(Predicate(&p, 12, value)->WhereFragment("name"), "");
    }
  }
  QornZunHttpPredicate date;
  EXPECT_EQ(Predicate(&date, 0, "today--")->WhereDate("d"), "");

  const Answer after = Sql("select count(*) from zn.items");
  EXPECT_EQ(after.rows, before.rows) << "the table never changes";
  const Answer tables = Sql("select count(*) from zn.sqlite_master where type = 'table'");
  EXPECT_EQ(tables.rows, std::vector<std::string>{"1"});
  EXPECT_GT(ran_, 300);
  std::printf("ran %d, refused %d, errors %d\n", ran_, refused_, errors_);
}

TEST_F(WhereInjection, NamesAreIdentifiersOrRefused) {
  const char* names[] = {"a--", "a b", "a.b", "1", "name--", "name;delete from zn.items", "name or 1=1", "zn.items.name"};
  for (const char* name : names) {
    QornZunHttpPredicate p;
    Predicate(&p, 0, "plain");
    const std::string fragments[] = {p.WhereText(name), p.WhereFragment(name), p.WhereDate(name),
                                     p.SearchText(name)};
    for (const std::string& fragment : fragments) {
      SCOPED_TRACE(std::string(name) + " -> [" + fragment + "]");
      if (fragment.empty()) continue;
      // Only a qualified identifier passes the check; SQLite may not know it, which is an error answer.
      const Answer a = Sql("select rowid from zn.items where 0" + (fragment[0] == ' ' && fragment.rfind(" or", 0) != 0
                                                                     ? " or" + fragment
                                                                     : fragment));
      EXPECT_TRUE(a.error || a.rows.empty() || a.rows == std::vector<std::string>{"4"}) << a.rows.size();
    }
  }
  EXPECT_EQ(Sql("select count(*) from zn.items").rows, std::vector<std::string>{"10"});
}

}  // namespace
}  // namespace lw::data
