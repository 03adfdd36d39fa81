// The dialect shim and the fixture's "SQL1" answers: rewrites happen only outside literals, and SQLite
// then gives the dialect's meaning (case-sensitive like, "ignore case", the date function).
#include "tools/data_server/dispatch/sql_dialect.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "tools/data_server/dispatch/sqlite_dispatcher.h"

namespace lw::data_server {
namespace {

// The cases pair each rewrite with text that must stay as it is: an argument already quoted, the
// same words inside a literal or a comment, and a literal left open.
TEST(SqlDialect, RewritesOnlyOutsideLiterals) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"select 1", "select 1"},
      {"d = jov$date(1-jan-1980)", "d = jov$date('1-jan-1980')"},
      {"d < jov$date(2020-03-01[+1d])", "d < jov$date('2020-03-01[+1d]')"},
      {"d = jov$date('x')", "d = jov$date('x')"},
      {"n ='a' ignore case", "n ='a' COLLATE NOCASE"},
      {"n like '%a%' ignore case", "lower(n) like lower('%a%')"},
      {"zn.t.n like 'a''b' IGNORE CASE", "lower(zn.t.n) like lower('a''b')"},
      {"n = 'jov$date(x) ignore case'", "n = 'jov$date(x) ignore case'"},
      {"n = 'it''s' -- ignore case\nand 1", "n = 'it''s' -- ignore case\nand 1"},
      {"n = 'open", "n = 'open"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteDialect(c.in), c.out) << c.in;
}

// The clock stands at 1 March 2021, 10:00 UTC, so "yesterday" has to cross into February. The
// refused inputs cover an unknown month name, month 13, an offset with no date before it and a
// unit other than d.
TEST(SqlDialect, DateFunctionReading) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 2 mean March 2021.
  t.tm_year = 121;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 10;
  const long long now = timegm(&t);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"1-jan-1980", "1980-01-01"},      {"2020-02-28[+1d]", "2020-02-29"}, {"01/02/2020", "2020-02-01"},
               {"today", "2021-03-01"},          {"yesterday", "2021-02-28"},       {"today[-1d][+3d]", "2021-03-03"},
               {"1-mar-2020 10:30", "2020-03-01"}, {"1-xyz-2020", ""},              {"today--", ""},
               {"2020-13-01", ""},               {"[+1d]", ""},                     {"today[+1x]", ""}};
  for (const Case& c : cases) EXPECT_EQ(ReadDialectDate(c.in, now), c.out) << c.in;
}

struct Answer {
  std::string tag;
  std::vector<std::vector<std::string>> columns;  // text forms
};

// Sends the text as a client would, in field 19 of an "SQL1" record, and decodes the reply with
// the client's own reader. The index i steps through the repeated field 7, one per result column.
Answer RunSql(SqliteDispatcher* d, const std::string& sql) {
  records::QornLibClient request;
  request.StartRecord("SQL1");
  request.AddString(19, reinterpret_cast<const u8*>(sql.data()), static_cast<i32>(sql.size()));
  std::vector<unsigned char> bytes(request.GetTxBuffer(), request.GetTxBuffer() + request.GetTxLength());
  std::vector<unsigned char> reply;
  d->Answer(bytes, &reply);
  Answer a;
  a.tag.assign(reinterpret_cast<const char*>(reply.data()), 4);
  records::QornLibClient r;
  r.SetReply(reply.data(), static_cast<i32>(reply.size()));
  for (i32 i = 0;; ++i) {
    foundation::FieldValue v;
    if (!r.GetFieldValue(7, &v, i)) break;
    const u8* p = v.GetStoredBytes();
    const u8* end = p + v.GetByteCount();
    std::vector<std::string> column;
    while (p && p < end) {
      foundation::FieldValue value;
      const u8* before = p;
      records::QornLibClient::ReadCompactValue(&p, end, &value);
      // Stops when decoding used no bytes, which would otherwise loop for ever.
      if (p <= before) break;
      char text[256];
      value.ToText(text, sizeof text);
      column.emplace_back(text);
    }
    a.columns.push_back(column);
  }
  return a;
}

TEST(SqlDialect, FixtureAnswersSql1) {
  std::string error;
  // The seed can name zn.items because Open attaches the schema before running it. The rows hold a
  // NULL, an empty text and 3000000000, which does not fit a signed 32-bit integer.
  auto d = SqliteDispatcher::Open(
      "CREATE TABLE zn.items(code TEXT, qty INTEGER, price REAL, d TEXT);"
      "INSERT INTO zn.items VALUES('Abc', 5, 1.5, '2020-03-01'), ('abd', 7, NULL, '2020-03-02'), ('x', 3000000000, 2, '');",
      &error);
  ASSERT_TRUE(d) << error;
  Answer a = RunSql(d.get(), "select code, qty, price from zn.items where code like 'a%' order by rowid");
  EXPECT_EQ(a.tag, "ARAY");
  ASSERT_EQ(a.columns.size(), 3u);
  EXPECT_EQ(a.columns[0], (std::vector<std::string>{"abd"})) << "plain like keeps case";
  // Runs as lower(code) like lower('a%'), so "Abc" now matches as well.
  a = RunSql(d.get(), "select code from zn.items where code like 'a%' ignore case order by rowid");
  EXPECT_EQ(a.columns[0], (std::vector<std::string>{"Abc", "abd"}));
  a = RunSql(d.get(), "select code from zn.items where code ='ABC' ignore case");
  EXPECT_EQ(a.columns[0], (std::vector<std::string>{"Abc"}));
  // The second bound becomes 2020-03-02, so the range covers one day. Dates in yyyy-mm-dd form
  // sort as text in date order, and the row with an empty date fails the lower bound.
  a = RunSql(d.get(), "select code from zn.items where d >= jov$date(1-mar-2020) and d < jov$date(1-mar-2020[+1d])");
  EXPECT_EQ(a.columns[0], (std::vector<std::string>{"Abc"}));
  a = RunSql(d.get(), "select qty, price, d from zn.items where code = 'x'");
  ASSERT_EQ(a.columns.size(), 3u);
  // The large quantity must come back as exactly one value.
  EXPECT_EQ(a.columns[0].size(), 1u);
  // An unknown column already fails when the statement is prepared.
  a = RunSql(d.get(), "select code from zn.items where nosuch = 1");
  EXPECT_EQ(a.tag, "QOER");
  // The open literal reaches SQLite unchanged, and SQLite refuses it.
  a = RunSql(d.get(), "select code from zn.items where code = 'open");
  EXPECT_EQ(a.tag, "QOER");
  // A query without rows still describes its column; only the values are empty.
  a = RunSql(d.get(), "select code from zn.items where 0");
  EXPECT_EQ(a.tag, "ARAY");
  ASSERT_EQ(a.columns.size(), 1u);
  EXPECT_TRUE(a.columns[0].empty());
}

}  // namespace
}  // namespace lw::data_server
