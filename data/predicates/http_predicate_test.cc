// Parsing, field numbers, the request records and the value tests of a query-string predicate.
#include "data/predicates/http_predicate.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "records/client/qorn_lib_client.h"

namespace lw::data {
namespace {

using foundation::FieldValue;

// A result of 1 needs both a name and an operator, while an inner code of -1 stands for none. One
// separator after the operator is dropped and a second one belongs to the value, so "qty >=  5"
// keeps " 5". An operator word or number that cannot be used, such as "frobnicate" or 99999999999,
// still parses, with code 0.
TEST(HttpPredicateParse, Table) {
  struct Case {
    const char* text;
    i32 result;
    const char* name;
    const char* op;
    i32 code;
    i32 inner;
    const char* value;
  } cases[] = {
      {"qty>=5", 1, "qty", ">=", 4, -1, "5"},
      {"qty >= 5", 1, "qty", ">=", 4, -1, "5"},
      {"qty >=  5", 1, "qty", ">=", 4, -1, " 5"},
      {"name like abc def", 1, "name", "like", 7, -1, "abc def"},
      {"x 14 0", 1, "x", "14", 14, -1, "0"},
      {"x -3 y", 1, "x", "-3", -3, -1, "y"},
      {"x embed (lt)10", 1, "x", "embed", 1, -1, "10"},
      {"x embed lt", 1, "x", "embed", 0, -1, "lt"},
      {"x typing.like.ignorecase abc", 1, "x", "typing.like.ignorecase", 20, 8, "abc"},
      {"x typing.like abc", 1, "x", "typing.like", 20, 7, "abc"},
      {"x speaking abc", 1, "x", "speaking", 21, -1, "abc"},
      {"x frobnicate 1", 1, "x", "frobnicate", 0, -1, "1"},
      {"code in 1,2,3", 1, "code", "in", 12, -1, "1,2,3"},
      {"a,not.in,1", 1, "a", "not.in", 13, -1, "1"},
      {"a\t!=\tb", 1, "a", "!=", 5, -1, "b"},
      {"a=ignorecase", 1, "a", "=", 0, -1, "ignorecase"},  // "=ignorecase" never comes from text
      {"a--=1", 1, "a--", "=", 0, -1, "1"},
      {"=5", 0, "", "=", 0, -1, "5"},
      {"qty", 0, "qty", "", 0, -1, ""},
      // Code 64 would make the value the SQL itself: text may never choose it, in any form.
      {"x 64 drop table t", 0, "x", "64", 0, -1, "drop table t"},
      {"x embed (64)1=1", 0, "x", "embed", 0, -1, "1=1"},
      {"x typing.64 1=1", 0, "x", "typing.64", 0, -1, "1=1"},
      {"x speaking.64 1=1", 0, "x", "speaking.64", 0, -1, "1=1"},
      {"x -64 1", 1, "x", "-64", -64, -1, "1"},
      {"x 99999999999 1", 1, "x", "99999999999", 0, -1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QornZunHttpPredicate p;
    EXPECT_EQ(p.Parse(c.text, 0), c.result);
    EXPECT_EQ(p.GetName(), c.name);
    EXPECT_EQ(p.GetOperatorText(), c.op);
    EXPECT_EQ(p.GetOperatorCode(), c.code);
    EXPECT_EQ(p.GetInnerCode(), c.inner);
    EXPECT_EQ(p.GetValue(), c.value);
  }
  QornZunHttpPredicate p;
  EXPECT_EQ(p.Parse(nullptr, 0), 0);
  EXPECT_EQ(p.Parse("", 0), 0);
  // Six characters end just after the "5", so the words behind it must not reach the value.
  EXPECT_EQ(p.Parse("qty>=5 and more", 6), 1);
  EXPECT_EQ(p.GetValue(), "5");
  // The array has no terminator, so the length has to be passed; with 0 the parser would look for
  // a NUL and stop at the one in the middle.
  const char withNul[] = {'a', '=', 'x', '\0', 'y'};
  EXPECT_EQ(p.Parse(withNul, 5), 1);
  // The count of 3 is needed, since a string built from the bare literal would end at the NUL.
  EXPECT_EQ(p.GetValue(), std::string("x\0y", 3));
  EXPECT_EQ(QornZunHttpPredicate::OperatorCode("64"), -1);
  p.SetOperatorCode(64);  // program code may
  EXPECT_EQ(p.GetOperatorCode(), 64);
}

// A bare number must be positive to count, so "-3" gives 0, while behind an "f" the sign is kept
// and "f-3" gives -3.
TEST(HttpPredicateParse, FieldNumberAndCopy) {
  struct Case {
    const char* name;
    i32 number;
  } cases[] = {{"f12", 12}, {"F12", 12}, {"12", 12}, {"qty", 0}, {"f", 0}, {"-3", 0}, {"f-3", -3}};
  for (const Case& c : cases) {
    QornZunHttpPredicate p;
    p.SetName(c.name);
    EXPECT_EQ(p.FieldNumber(), c.number) << c.name;
  }
  QornZunHttpPredicate source;
  source.Parse("x typing.like abc", 0);
  const QornZunHttpPredicate copy(&source);
  EXPECT_EQ(copy.GetName(), "x");
  EXPECT_EQ(copy.GetOperatorCode(), 20);
  EXPECT_EQ(copy.GetInnerCode(), 7);
  EXPECT_EQ(copy.GetValue(), "abc");
  // Copying from null must leave the defaults, which the inner code of -1 shows.
  const QornZunHttpPredicate fromNull(nullptr);
  EXPECT_EQ(fromNull.GetInnerCode(), -1);
}

TEST(HttpPredicateParse, RenamesFromDefinitionsInPassOrder) {
  records::QornLibClient defs;
  defs.StartRecord("ARAY");
  // Writes one definition: the field number in 10, a name in 11 and, when given, another name in
  // 162.
  auto dmef = [&](i32 number, const char* f11, const char* f162) {
    defs.OpenSubRecord("DMEF");
    defs.AddLong(10, static_cast<u32>(number));
    defs.AddCString(11, f11);
    if (f162) defs.AddCString(162, f162);
    defs.CloseSubRecord();
  };
  // Both of the first two definitions match "qty" when case is ignored, the first by field 11 and
  // the second by field 162. A search going definition by definition would stop at f3; expecting
  // f7 pins that field 162 is tried across the definitions before field 11 is.
  dmef(3, "Qty", nullptr);
  dmef(7, "other", "QTY");
  dmef(0, "price", nullptr);
  QornZunHttpPredicate p;
  EXPECT_EQ(p.ParseWithDefinitions("qty>=5", 0, &defs), 1);
  EXPECT_EQ(p.GetName(), "f7") << "field 162 is tried before field 11";
  EXPECT_EQ(p.FieldNumber(), 7);
  QornZunHttpPredicate q;
  q.ParseWithDefinitions("price=1", 0, &defs);
  EXPECT_EQ(q.GetName(), "price") << "a field number of 0 renames nothing";
}

// Four calls to AddChild leave three children: null is ignored and a repeated pointer is kept
// twice. Removing it once takes both entries out, which leaves only b. The set does not own its
// children here, so they may live on the stack.
TEST(HttpPredicateChildren, AddRemoveGetAndOwnership) {
  QornZunHttpPredicate set;
  QornZunHttpPredicate a, b;
  set.AddChild(&a);
  set.AddChild(nullptr);
  set.AddChild(&b);
  set.AddChild(&a);
  EXPECT_EQ(set.ChildCount(), 3);
  set.RemoveChild(&a);
  EXPECT_EQ(set.ChildCount(), 1);
  EXPECT_EQ(set.GetChild(0), &b);
  EXPECT_EQ(set.GetChild(1), nullptr);
  EXPECT_EQ(set.GetChild(-1), nullptr);
  // An owning predicate deletes its children, so the child must come from new and must not be
  // deleted here as well.
  auto* owner = new QornZunHttpPredicate;
  owner->SetOwnsChildren();
  owner->AddChild(new QornZunHttpPredicate);
  delete owner;  // the sanitizer build sees a leak if the child stays
}

// Copies the bytes out of the client, so that a whole record can be compared at once, field order
// and lengths included.
std::vector<u8> RecordBytes(const records::QornLibClient& c) {
  return std::vector<u8>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

// A short text field: the mark 't', the field id, a one-byte length and the characters. The length
// byte limits it to 255 characters, so the 300-character value below is looked up with FindTxField
// instead.
std::vector<u8> Text(u8 id, const std::string& text) {
  std::vector<u8> out = {'t', id, static_cast<u8>(text.size())};
  for (char c : text) out.push_back(static_cast<u8>(c));
  return out;
}

// Four tag bytes, the total length with its low byte first, two zero bytes, then the fields. The
// length counts the 8 header bytes too: the "PRED" record expected below has fields of 6, 6 and 4
// bytes, so it carries 24.
std::vector<u8> Record(const char* tag, std::vector<std::vector<u8>> fields) {
  std::vector<u8> body;
  for (auto& f : fields) {
    for (u8 b : f) body.push_back(b);
  }
  const u32 n = static_cast<u32>(body.size() + 8);
  std::vector<u8> out = {static_cast<u8>(tag[0]), static_cast<u8>(tag[1]), static_cast<u8>(tag[2]),
                         static_cast<u8>(tag[3]), static_cast<u8>(n), static_cast<u8>(n >> 8), 0, 0};
  for (u8 b : body) out.push_back(b);
  return out;
}

// The mark 'E', the field id and four value bytes, lowest first: Long(101, 4) is 'E', 101, 4, 0,
// 0, 0.
std::vector<u8> Long(u8 id, u32 v) {
  return {'E', id, static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
}

// The code column shows what is sent, which can differ from what was parsed: "=" goes out as 9,
// ignoring case, when the value is not a number ("abc", "5--", empty), stays 0 for "1.5", and "<"
// stays 1 even before a text.
TEST(HttpPredicateRecords, WriteStepBytes) {
  struct Case {
    const char* text;
    u32 code;
  } cases[] = {{"price=abc", 9}, {"price=1.5", 0}, {"price=5--", 9}, {"price=", 9}, {"price<abc", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QornZunHttpPredicate p;
    p.Parse(c.text, 0);
    // The call below passes field number 0, so the 4 that ends "I,2,0,4" has to come from this
    // name.
    p.SetName("f4");
    records::QornLibClient request;
    EXPECT_EQ(p.WriteStep(&request, 2, 3, 0), 1);
    // The field written out byte by byte equals Text(101, "O,3"), where 3 is the output number.
    const std::vector<u8> expected =
        Record("STEP", {Text(20, "Zun,Filter"), {'t', 101, 3, 'O', ',', '3'}, Text(100, "I,2,0,4"), Long(2, c.code),
                        Text(102, "C," + p.GetValue())});
    EXPECT_EQ(RecordBytes(request), expected);
  }
  // A long value travels whole: cutting it would change the filter.
  QornZunHttpPredicate p;
  const std::string value(300, 'v');
  p.Parse(("f1=" + value).c_str(), 0);
  records::QornLibClient request;
  p.WriteStep(&request, -1, 2147483647, 7);
  i32 length = 0;
  const u8* data = request.FindTxField(102, &length);
  // The test has to stop here on a null pointer, because the next line builds a string from it.
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)), "C," + value);
  // The explicit field number 7 wins over the 1 that the name "f1" would give.
  data = request.FindTxField(100, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)), "I,-1,0,7");
}

// Without an open record WritePred starts a "PRED" record itself. With "QRYS" open it adds its
// fields there and the tag stays. A typed value takes the place of the text in field 110, and an
// empty name leaves field 100 out.
TEST(HttpPredicateRecords, WritePredBytes) {
  QornZunHttpPredicate p;
  p.Parse("qty>=5", 0);
  records::QornLibClient request;
  p.WritePred(&request);
  EXPECT_EQ(RecordBytes(request), Record("PRED", {Text(100, "qty"), Long(101, 4), Text(110, "5")}));
  // Into an open record; typed value; no name.
  records::QornLibClient open;
  open.StartRecord("QRYS");
  QornZunHttpPredicate q;
  q.SetOperatorCode(0);
  FieldValue typed;
  typed.SetLong(9);
  q.SetTypedValue(typed);
  q.WritePred(&open);
  FieldValue back;
  ASSERT_EQ(open.GetTxFieldValue(110, &back), 1);
  EXPECT_EQ(back.GetLong(), 9);
  EXPECT_EQ(open.FindTxField(100, nullptr), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(open.GetTxBuffer()), 4), "QRYS");
}

FieldValue TextValue(const char* s) {
  FieldValue v;
  v.SetString(s);
  return v;
}
FieldValue LongValue(i32 n) {
  FieldValue v;
  v.SetLong(n);
  return v;
}
FieldValue DoubleValue(f64 d) {
  FieldValue v;
  v.SetDouble(d);
  return v;
}

TEST(HttpPredicateMatch, MatchValueTable) {
  struct Case {
    const char* condition;
    FieldValue value;
    i32 present;
    i32 expected;
  } cases[] = {
      {"n=5", LongValue(5), 1, 1},
      {"n=5", LongValue(6), 1, 0},
      {"n=5", LongValue(5), 0, 0},
      {"n=Bob", TextValue("Bob"), 1, 1},
      {"n<6", LongValue(5), 1, 1},
      {"n<=5", LongValue(5), 1, 1},
      {"n>5", LongValue(5), 1, 0},
      {"n>=5", LongValue(5), 1, 1},
      {"n<5", LongValue(5), 0, 0},
      // Fractions compare as doubles.
      {"price<1.5", DoubleValue(1.2), 1, 1},
      {"price>1.5", DoubleValue(1.7), 1, 1},
      {"price<2", DoubleValue(1.9), 1, 1},
      {"price>=2", DoubleValue(1.9), 1, 0},
      // "!=" is the negation of "=", also for texts.
      {"name!=Bob", TextValue("Alice"), 1, 1},
      {"name!=Bob", TextValue("Bob"), 1, 0},
      {"n!=5", LongValue(5), 1, 0},
      {"n!=5", LongValue(5), 0, 0},
      {"n 9 bob", TextValue("BOB"), 1, 1},
      {"n 9 bob", TextValue("BOBBY"), 1, 0},
      {"n 9 ", TextValue(""), 1, 0},
      // Starts with, ignoring case: the field must be at least as long as the value.
      {"n starting.ignorecase AB", TextValue("abc"), 1, 1},
      {"n starting.ignorecase abc", TextValue("ab"), 1, 0},
      {"n starting.ignorecase ", TextValue("ab"), 1, 0},
      {"n like bc", TextValue("abcd"), 1, 1},
      {"n like BC", TextValue("abcd"), 1, 0},
      {"n like abc", TextValue("xyz"), 0, 1},
      {"n like.ignorecase BC", TextValue("abcd"), 1, 1},
      {"n like.ignorecase x", TextValue("abcd"), 1, 0},
      {"n starting ab", TextValue("abcd"), 1, 1},
      {"n starting bc", TextValue("abcd"), 1, 0},
      {"n in 1,2,3", LongValue(2), 1, 1},
      {"n in 1,2,3", LongValue(4), 1, 0},
      {"n in 1,2,3", LongValue(2), 0, 0},
      {"n notin 1,2,3", LongValue(4), 1, 1},
      {"n notin 1,2,3", LongValue(2), 1, 0},
      {"n notin 1,2,3", FieldValue(), 0, 1},
      {"n notin 1,2,3", LongValue(2), 0, 0},  // tested whether present or not
      {"n 14 0", LongValue(3), 1, 1},         // untested codes pass
      {"n 100 1-jan-2020", LongValue(3), 0, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.condition);
    QornZunHttpPredicate p;
    p.Parse(c.condition, 0);
    EXPECT_EQ(p.MatchValue(&c.value, c.present), c.expected);
  }
}

// The 7 passed to MatchDate is the answer for a condition whose value is no date. Being neither 0
// nor 1, it shows that the fallback came back and not a comparison.
TEST(HttpPredicateMatch, DatesCompareByDay) {
  foundation::SystemTime day{};
  day.year = 2020;
  day.month = 3;
  day.day = 1;
  FieldValue date;
  date.SetSystemTime(day);
  QornZunHttpPredicate before;
  before.Parse("d<2-mar-2020", 0);
  EXPECT_EQ(before.MatchValue(&date, 1), 1);
  QornZunHttpPredicate after;
  after.Parse("d>2-mar-2020", 0);
  EXPECT_EQ(after.MatchValue(&date, 1), 0);

  QornZunHttpPredicate on;
  on.Parse("d=1-mar-2020", 0);
  EXPECT_EQ(on.MatchDate(&day, 7), 1);
  on.Parse("d=2-mar-2020", 0);
  EXPECT_EQ(on.MatchDate(&day, 7), 0);
  on.Parse("d=notadate", 0);
  EXPECT_EQ(on.MatchDate(&day, 7), 7);
}

// One predicate is parsed again and again here, so Parse must replace the name, code and value of
// the condition before; the row "a=" would otherwise still hold 2.5.
TEST(HttpPredicateMatch, SimpleTestsAndClassifiers) {
  QornZunHttpPredicate p;
  p.Parse("a=Abc", 0);
  EXPECT_EQ(p.MatchText("Abc"), 1);
  EXPECT_EQ(p.MatchText("abc"), 0);
  EXPECT_EQ(p.IsEquality(), 1);
  p.Parse("a like.ignorecase B", 0);
  EXPECT_EQ(p.MatchText("xbx"), 1);
  EXPECT_EQ(p.MatchText(nullptr), 0);
  p.Parse("a like B", 0);
  EXPECT_EQ(p.MatchText("B"), 0) << "only codes 0 and 8";

  // v goes to MatchLong and d to MatchDouble. They read the value differently: for "a<2.5" the
  // integer test sees 2, and 2 < 2 fails, while 2.4 < 2.5 holds. An empty value counts as 0 in
  // both.
  struct NumberCase {
    const char* condition;
    i32 v;
    f64 d;
    i32 expectLong;
    i32 expectDouble;
  } numbers[] = {{"a=5", 5, 5.0, 1, 1},      {"a<5", 4, 4.5, 1, 1},  {"a<=5", 5, 5.0, 1, 1},
                 {"a>5", 5, 5.5, 0, 1},      {"a>=5", 6, 4.9, 1, 0}, {"a!=5", 5, 5.1, 0, 1},
                 {"a like 5", 5, 5.0, 0, 0}, {"a<2.5", 2, 2.4, 0, 1}, {"a=", 0, 0.0, 1, 1}};
  for (const NumberCase& c : numbers) {
    p.Parse(c.condition, 0);
    EXPECT_EQ(p.MatchLong(c.v), c.expectLong) << c.condition;
    EXPECT_EQ(p.MatchDouble(c.d), c.expectDouble) << c.condition;
  }

  // "in" with a single item, or with the comma in front, is not a list test, while "notin" is one
  // even for a single item. A lone "-" counts as an integer value, but the empty text does not.
  struct ListCase {
    const char* condition;
    i32 list;
    i32 integer;
  } lists[] = {{"a in 1,2", 1, 0},   {"a in ,1", 0, 0},   {"a in 1", 0, 1},  {"a notin 1", 1, 1},
               {"a=-", 0, 1},        {"a=-12", 0, 1},     {"a=1-2", 0, 0},   {"a=", 0, 0},
               {"a=x1", 0, 0}};
  for (const ListCase& c : lists) {
    p.Parse(c.condition, 0);
    EXPECT_EQ(p.IsListTest(), c.list) << c.condition;
    EXPECT_EQ(p.IsIntegerValue(), c.integer) << c.condition;
  }
}

// A number in a condition is read the same whatever the process locale: under a locale whose decimal
// mark is a comma, "1.5" must still be one and a half, not 1. The locale comes from scripts/install-deps;
// without it the test fails rather than passing without having shown anything.
TEST(HttpPredicateMatch, NumbersIgnoreTheProcessLocale) {
  // The locale belongs to the whole process, so it is put back by a destructor, which also runs
  // when an ASSERT leaves the test early. The old name is copied into a string because a later
  // setlocale call may overwrite the text it returned.
  struct NumericLocale {
    std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    ~NumericLocale() { std::setlocale(LC_NUMERIC, previous.c_str()); }
  } restore;
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "scripts/install-deps generates de_DE.UTF-8";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  QornZunHttpPredicate p;
  p.Parse("price<1.5", 0);
  // This is the telling check: with 1.5 read as 1, 1.2 would not be below it. The 1.7 line gives 0
  // either way.
  EXPECT_EQ(p.MatchDouble(1.2), 1);
  EXPECT_EQ(p.MatchDouble(1.7), 0);
  FieldValue value = DoubleValue(1.2);
  EXPECT_EQ(p.MatchValue(&value, 1), 1);
}

}  // namespace
}  // namespace lw::data
