// The where fragments and free-text terms: every writer by code, and the refusals that keep outside text
// from turning into other SQL.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "data/predicates/http_predicate.h"
#include "exchange/diagnostics/flow_error.h"

namespace lw::data {
namespace {

// Pins down the exact SQL text that the predicate's where writers and free-text terms return for a
// given code and value. Make builds a fresh predicate for each check, so no state carries over
// between rows. Most tests walk a table, call one writer per row and compare whole strings, which
// makes blanks count. An empty result stands for a refusal or for a code the writer does not
// handle. The last tests fix the clock for month terms and try the quoting helpers on their own.
std::unique_ptr<QornZunHttpPredicate> Make(i32 code, const std::string& value, i32 inner = -1) {
  auto p = std::make_unique<QornZunHttpPredicate>();
  p->SetValue(value);
  p->SetOperatorCode(code);
  // A negative inner code means none. 7 gives "typing.like" and any other value from 0 up gives
  // "typing.starting", so testing another inner code needs a new branch here.
  if (inner >= 0) {
    // typing.<inner>: the only way to an inner code is through the operator text
    p->SetOperatorText(std::string("typing.") + (inner == 7 ? "like" : "starting"));
    p->ClassifyOperator();
  }
  return p;
}

TEST(WhereFragments, GenericWriterByCode) {
  // Equality is written without a blank after the sign (" qty =5"), the other comparisons with one
  // (" qty < 5"). Lists are quoted item by item: "5--,1" gives ('5--',1).
  struct Case {
    i32 code;
    const char* value;
    const char* column;
    const char* expected;
  } cases[] = {
      {0, "12.5", "price", " price =12.5"},
      {0, "O'Neil", "name", " name ='O''Neil'"},
      {0, "", "name", " name =''"},  // an empty value is the empty text, not a missing operand
      {0, "5--", "qty", " qty ='5--'"},
      {0, "1-1", "qty", " qty ='1-1'"},
      {0, "-", "qty", " qty ='-'"},
      {0, "1.2.3", "qty", " qty ='1.2.3'"},
      {0, "-.5", "qty", " qty ='-.5'"},
      {0, "-0.5", "qty", " qty =-0.5"},
      {0, "05", "name", " name ='05'"},  // bare, it would find the row '5'
      {0, std::string(41, '9').c_str(), "qty", nullptr},  // checked below
      {1, "5", "qty", " qty < 5"},
      {2, "abc", "qty", " qty <= 'abc'"},
      {3, "-7", "qty", " qty > -7"},
      {4, "x'y", "qty", " qty >= 'x''y'"},
      {5, "5", "qty", " qty <> 5"},
      {7, "a'b", "name", " name like '%a''b%'"},
      {8, "ab", "name", " name like '%ab%' ignore case"},
      {9, "12", "name", " name =12"},
      {9, "ab", "name", " name ='ab' ignore case"},
      {10, "NULL", "name", " name is NULL"},
      {10, "notNull", "name", " name is not NULL"},
      {10, "x", "name", ""},
      {11, "ab", "name", " name like 'ab%' ignore case"},
      {12, "1,x", "code", " code in (1,'x')"},
      {12, "5--,1", "code", " code in ('5--',1)"},
      {13, "1,2", "code", " code not in (1,2)"},
      {14, "0", "qty", " (qty =0 or qty is NULL) "},
      {14, "", "qty", " (qty =0 or qty is NULL) "},
      {14, "5", "qty", " qty =5"},
      {16, "ab", "name", " name like 'ab%'"},
      {20, "ab", "name", " name like '%ab%' ignore case"},
      {21, "ab", "name", " name like '%ab%' ignore case"},
      {22, "a", "name", ""},
      {42, "", "name", ""},
      {64, "1=1", "name", ""},
      {100, "1-jan-2020", "name", ""},
      {-3, "x", "name", ""},
      {0, "x", "zn.items", " zn.items ='x'"},
  };
  for (const Case& c : cases) {
    // The null row must be skipped before the comparison, since a std::string cannot be compared
    // with a null char pointer. Its 41 digits are checked after the loop.
    if (!c.expected) continue;
    SCOPED_TRACE(std::to_string(c.code) + " " + c.value);
    EXPECT_EQ(Make(c.code, c.value)->WhereFragment(c.column), c.expected);
  }
  const std::string long_number(41, '9');
  EXPECT_EQ(Make(0, long_number)->WhereFragment("qty"), " qty ='" + long_number + "'") << "past what SQL keeps";
  // Code 20 alone adds "ignore case", as the table shows. With inner code 7 the result is the
  // plain like that code 7 writes.
  EXPECT_EQ(Make(20, "ab", 7)->WhereFragment("name"), " name like '%ab%'") << "typing takes its inner code";
}

TEST(WhereFragments, TypedColumnWriters) {
  EXPECT_EQ(Make(0, "0")->WhereBoolean("ok"), " ok =0");
  EXPECT_EQ(Make(0, "x")->WhereBoolean("ok"), " ok =0");
  // Code 0 treats the value as a truth value: 3 becomes "<> 0", so a row holding any nonzero
  // number matches. Code 5 compares with the number itself.
  EXPECT_EQ(Make(0, "3")->WhereBoolean("ok"), " ok <> 0");
  EXPECT_EQ(Make(5, "3")->WhereBoolean("ok"), " ok <> 3");
  // The integer writer formats the number it reads from the front of the value, so "5--" is
  // written as 5 and "x" as 0.
  struct IntegerCase {
    i32 code;
    const char* value;
    const char* expected;
  } integers[] = {{0, "12", " qty =12"},    {1, "5--", " qty < 5"}, {2, "x", " qty <= 0"},
                  {3, "-4", " qty > -4"},   {4, "7", " qty >= 7"},  {5, "9", " qty <> 9"},
                  {12, "1,2", " qty in (1,2)"}};
  for (const IntegerCase& c : integers) EXPECT_EQ(Make(c.code, c.value)->WhereInteger("qty"), c.expected) << c.value;
  EXPECT_EQ(Make(1, "1.5")->WhereNumber("price"), " price < 1.5");
  // Unlike the integer writer, this one does not cut the value down to its leading number; the
  // whole text becomes one quoted literal.
  EXPECT_EQ(Make(0, "1;delete")->WhereNumber("price"), " price ='1;delete'");
}

TEST(WhereFragments, TextWriterByCode) {
  // Here 12 is quoted too, where the generic writer leaves it bare. Code 22 keeps empty items, so
  // "a,,b" gives three. Code 64 returns the value itself as the fragment, without column or
  // quotes. Code 14 writes nothing, though the generic writer handles it.
  struct Case {
    i32 code;
    const char* value;
    const char* expected;
  } cases[] = {
      {0, "O'Neil", " name ='O''Neil'"},
      {0, "12", " name ='12'"},
      {1, "b", " name < 'b'"},
      {2, "b", " name <= 'b'"},
      {3, "b", " name > 'b'"},
      {4, "b", " name >= 'b'"},
      {5, "b", " name <> 'b'"},
      {7, "b", " name like '%b%'"},
      {8, "b", " name like '%b%' ignore case"},
      {9, "b", " name ='b' ignore case"},
      {10, "null", " name is NULL"},
      {11, "b", " name like 'b%' ignore case"},
      {12, "1,x", " name in ('1','x')"},  // a text column: every item quoted
      {13, "x", " name not in ('x')"},
      {16, "b", " name like 'b%'"},
      {22, "a,,b", " name in ('a','','b')"},
      {22, "", " name in ()"},
      {22, "O'Neil,1", " name in ('O''Neil','1')"},
      {42, "", " ( name is NULL or name = '')"},
      {64, "qty > 3 or 1=1", "qty > 3 or 1=1"},
      {20, "b", " name like '%b%' ignore case"},
      {14, "b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.value);
    EXPECT_EQ(Make(c.code, c.value)->WhereText("name"), c.expected);
  }
}

TEST(WhereFragments, DateWriter) {
  // Date text stands bare inside jov$date(), so values with a quote, parenthesis, semicolon or
  // "--" give an empty fragment. Code 100 covers one day as a half-open range, from the date up to
  // but not including date[+1d]. In the "2" forms of the null words, dates before 1-jan-1980 count
  // as null.
  struct Case {
    i32 code;
    const char* value;
    const char* expected;
  } cases[] = {
      {0, "1-jan-1980", " d = jov$date(1-jan-1980)"},
      {1, "today", " d < jov$date(today)"},
      {2, "2020-03-01 10:00", " d <= jov$date(2020-03-01 10:00)"},
      {3, "1/2/2020", " d > jov$date(1/2/2020)"},
      {4, "today[-1d]", " d >= jov$date(today[-1d])"},
      {5, "yesterday", " d <> jov$date(yesterday)"},
      {100, "1-mar-2020", " d >= jov$date(1-mar-2020) and d < jov$date(1-mar-2020[+1d])"},
      {0, "O'Neil", ""},
      {0, "today)", ""},
      {0, "x(", ""},
      {0, "today--", ""},
      {100, "1-mar-2020--", ""},
      {0, "today;", ""},
      {10, "null", " d is NULL"},
      {10, "NotNull", " d is not NULL"},
      {10, "notnull2", " (d is not NULL and d >= jov$date(1-jan-1980))"},
      {10, "null2", " (d is NULL or d < jov$date(1-jan-1980))"},
      {10, "other", ""},
      {12, "1,2", " d in ('1','2')"},
      {20, "x", " d like '%x%' ignore case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.value);
    EXPECT_EQ(Make(c.code, c.value)->WhereDate("d"), c.expected);
  }
}

// Returns how often a flow point has been reported, or -1 when the lookup fails. Callers compare
// two readings, because earlier refusals also raise the count.
i32 Reports(u32 point) {
  exchange::FlowRecordSnapshot snapshot;
  return exchange::GetFlowRecord(point, 0, exchange::kFlowKindNone, &snapshot) ? snapshot.count : -1;
}

TEST(WhereFragments, RefusedNamesAndValues) {
  // Every writer and term refuses a name that is not an identifier, and a value holding a NUL.
  using Writer = std::string (QornZunHttpPredicate::*)(const char*) const;
  // SearchMonth also takes a clock, so it does not fit this pointer type and is called separately
  // below.
  const Writer writers[] = {&QornZunHttpPredicate::WhereFragment, &QornZunHttpPredicate::WhereBoolean,
                            &QornZunHttpPredicate::WhereInteger,  &QornZunHttpPredicate::WhereNumber,
                            &QornZunHttpPredicate::WhereText,     &QornZunHttpPredicate::WhereDate,
                            &QornZunHttpPredicate::SearchInteger, &QornZunHttpPredicate::SearchText,
                            &QornZunHttpPredicate::SearchAmount};
  // One qualifier is allowed, as "zn.i_t$2" shows further down, but "a.b.c" has two and is
  // refused.
  const char* badNames[] = {"a--", "a b", "1", "", "a.b.c", "a;b", "x'", "a(b)", "_ok-"};
  for (Writer w : writers) {
    // Every writer in the list accepts "5", so an empty result below can only come from the name.
    const auto p = Make(0, "5");
    for (const char* name : badNames) EXPECT_EQ(((*p).*w)(name), "") << name;
    EXPECT_EQ(((*p).*w)(nullptr), "");
    EXPECT_EQ(((*p).*w)(std::string(129, 'a').c_str()), "");
    // 128 characters is the longest name accepted; 129 is refused.
    EXPECT_NE(((*p).*w)(std::string(128, 'a').c_str()), "");
    EXPECT_NE(((*p).*w)("zn.i_t$2"), "");
    // The explicit length keeps the NUL and the x. Built from a plain C string, the value would
    // end at "5" and be accepted.
    const auto nul = Make(0, std::string("5\0x", 3));
    EXPECT_EQ(((*nul).*w)("qty"), "");
  }
  EXPECT_EQ(Make(0, "5")->SearchMonth("a--", 0), "");
  // Each refusal is reported at its flow point.
  for (u32 point : {kFlowWhereNameRefused, kFlowWhereValueRefused, kFlowWhereDateRefused}) {
    const i32 before = Reports(point);
    if (point == kFlowWhereNameRefused) Make(0, "5")->WhereText("a--");
    if (point == kFlowWhereValueRefused) Make(0, std::string("5\0", 2))->WhereText("a");
    if (point == kFlowWhereDateRefused) Make(0, "today--")->WhereDate("d");
    // Exactly one more report is expected, so a writer that reported the same refusal twice would
    // fail as well.
    EXPECT_EQ(Reports(point), before + 1) << point;
  }
  EXPECT_NE(Make(0, "may")->SearchMonth("d", 0), "");
}

// Each term starts with " or " so that it can be appended to a condition, and an unsuitable value
// adds nothing.
TEST(WhereTerms, FreeTextTerms) {
  EXPECT_EQ(Make(0, "12")->SearchInteger("n"), " or n=12");
  EXPECT_EQ(Make(0, "-12")->SearchInteger("n"), " or n=-12");
  EXPECT_EQ(Make(0, "-")->SearchInteger("n"), "");
  EXPECT_EQ(Make(0, "12a")->SearchInteger("n"), "");
  EXPECT_EQ(Make(0, "")->SearchInteger("n"), "");
  EXPECT_EQ(Make(0, "5--")->SearchInteger("n"), "");
  // A whole amount also finds its fractions: 7 covers 7 to 7.99. A value that already has a
  // fraction, such as 7.5, gives no term.
  EXPECT_EQ(Make(0, "7")->SearchAmount("a"), " or (a>=7 and a <= 7.99)");
  EXPECT_EQ(Make(0, "-7")->SearchAmount("a"), " or (a>=-7 and a <= -7.99)");
  EXPECT_EQ(Make(0, "-")->SearchAmount("a"), "");
  EXPECT_EQ(Make(0, "7.5")->SearchAmount("a"), "");
  EXPECT_EQ(Make(0, "")->SearchText("t"), "");
  EXPECT_EQ(Make(0, "O'N")->SearchText("t"), " or t like '%O''N%' ignore case");
  // A long value with a quote near where a fixed buffer would have cut: the literal stays closed.
  std::string value(300, 'x');
  value[275] = '\'';
  const std::string term = Make(0, value)->SearchText("t");
  std::string doubled = value;
  // Inserting at 275 puts the second quote directly beside the first, making 301 characters
  // between the percent signs.
  doubled.insert(275, "'");
  EXPECT_EQ(term, " or t like '%" + doubled + "%' ignore case");
}

// tm counts years from 1900 and months from 0, so January 2021 is stored as 121 and 0. timegm
// reads the fields as UTC whatever the host's time zone.
time_t Utc(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  // Noon keeps the same calendar day in any local zone less than twelve hours from UTC.
  t.tm_hour = 12;
  return timegm(&t);
}

TEST(WhereTerms, SearchMonthWithClock) {
  // A month name means its latest occurrence, the current month included: on 31 May 2021 "may" is
  // 2021 but "June" is 2020. The upper bound is the first day of the next month, which moves into
  // the next year after December.
  struct Case {
    const char* value;
    time_t now;
    const char* expected;
  } cases[] = {
      {"dec", Utc(2021, 1, 15), " or (d >= jov$date(1-dec-2020) and d < jov$date(1-jan-2021))"},
      {"may", Utc(2021, 5, 31), " or (d >= jov$date(1-may-2021) and d < jov$date(1-jun-2021))"},
      {"June", Utc(2021, 5, 31), " or (d >= jov$date(1-jun-2020) and d < jov$date(1-jul-2020))"},
      {"DECEMBER", Utc(2021, 12, 1), " or (d >= jov$date(1-dec-2021) and d < jov$date(1-jan-2022))"},
      {"Yesterday", Utc(2021, 5, 31), " or (d >= jov$date(yesterday) and d < jov$date(today))"},
      {"mayy", Utc(2021, 5, 31), ""},
      {"", Utc(2021, 5, 31), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make(0, c.value)->SearchMonth("d", c.now), c.expected) << c.value;
  }
  // Only a non-empty term can be expected here, since the year written depends on the day the test
  // runs.
  EXPECT_NE(Make(0, "jan")->SearchMonth("d"), "") << "the current clock";
}

TEST(WhereLiterals, NeedsQuotesAndDoubling) {
  // A needs of 0 means the text may stand bare. Whole numbers do so up to 18 digits. With a
  // fraction, 15 digits pass and 16 do not, and 0.0001 passes while 0.00001 does not.
  struct Case {
    const char* text;
    i32 needs;
  } cases[] = {
      // Canonical numbers stand bare.
      {"5", 0}, {"-5", 0}, {"0", 0}, {"1.5", 0}, {"-0.5", 0}, {"0.0001", 0}, {"123456789012345678", 0},
      {"12345678901234.5", 0},
      // Anything SQL would read back as another text is quoted.
      {"", 1}, {"05", 1}, {"007", 1}, {"-0", 1}, {".5", 1}, {"5.", 1}, {"5.0", 1}, {"1.50", 1},
      {"0.00001", 1}, {"1234567890123456789", 1}, {"123456789012345.6", 1}, {"5,05", 1},
      {"5--", 1}, {"1-1", 1}, {"-", 1}, {".", 1}, {"1.2.3", 1}, {"--5", 1}, {"1e5", 1}, {" 5", 1},
      {"0x1", 1}, {"+5", 1}};
  for (const Case& c : cases) EXPECT_EQ(QornZunHttpPredicate::NeedsQuotes(c.text), c.needs) << c.text;
  EXPECT_EQ(QornZunHttpPredicate::NeedsQuotes(std::string(20, '1')), 1);
  EXPECT_EQ(QornZunHttpPredicate::NeedsQuotes(std::string(40, '1')), 1);
  // Each quote is doubled, even in a pair that looks doubled already: three become six. The
  // function must therefore run only once on a raw value.
  EXPECT_EQ(QornZunHttpPredicate::DoubleQuotes("''a'"), "''''a''");
  EXPECT_EQ(QornZunHttpPredicate::DoubleQuotes("a\\'"), "a\\''") << "backslash stays ordinary";
}

}  // namespace
}  // namespace lw::data
