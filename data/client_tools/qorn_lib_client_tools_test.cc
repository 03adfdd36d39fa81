/*
 * Exercises the record tools on records built in memory: a test fills a client with rows, runs a
 * tool over it, and compares the return value, the row ids or the raw transmit bytes with what the
 * same field calls would have written by hand. The small builders at the top give rows a shared
 * layout, with an id in field 100, a group value in 101, a text in 102 and a date in 103. Two
 * sources of data matter throughout: a client's reply, which is read ahead of its transmit record
 * once set, and the working copy that a tools object keeps after rows are taken. Byte comparison
 * makes the order of fields, and not just their presence, part of what is checked. The grouping
 * and sorting tests also run seeded random input against a slower reference.
 */
#include "data/client_tools/qorn_lib_client_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/values/rstring.h"
#include "records/tools/record_checks.h"

namespace lw::data {
namespace {

using foundation::FieldValue;
using records::QornLibClient;
using Bytes = std::vector<u8>;

// Copies the transmit buffer, so the bytes stay usable after the client has changed or gone. Tests
// rely on this for their "before" snapshots.
Bytes Tx(const QornLibClient& c) { return Bytes(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength()); }

// A null name leaves field 102 out, while "" writes the field with an empty text. The two are
// different inputs to the tools: the search by text finds the empty field and passes over the
// missing one.
Bytes Row(i32 id, i32 group, const char* name) {
  QornLibClient c;
  c.StartRecord("ROWS");
  c.AddLong(100, static_cast<u32>(id));
  c.AddLong(101, static_cast<u32>(group));
  if (name) c.AddCString(102, name);
  return Tx(c);
}

// Like Row but with a free tag and no text field, for arrays that mix record kinds.
Bytes Tagged(const char* tag, i32 id, i32 group) {
  QornLibClient c;
  c.StartRecord(tag);
  c.AddLong(100, static_cast<u32>(id));
  c.AddLong(101, static_cast<u32>(group));
  return Tx(c);
}

// Field 2 gets the row count as an ordinary number, written once. It does not follow later
// changes: the test that takes three of four rows still expects it to say 4.
void Fill(QornLibClient* c, const std::vector<Bytes>& rows) {
  c->StartRecord("ARAY");
  c->AddLong(2, static_cast<u32>(rows.size()));
  for (const Bytes& r : rows) c->EmbedRecordBytes(r.data(), static_cast<i32>(r.size()));
}

// Field 100 of each row of the client's transmit record.
std::vector<i32> Ids(QornLibClient* client) {
  std::vector<i32> ids;
  QornLibClientTools tools(client);
  // Each string from Rows() is a whole record with its tag and length, so appending it raw to an
  // empty client makes it that client's record, and field 100 can be read as usual.
  for (const std::string& r : tools.Rows()) {
    QornLibClient c;
    c.AppendRaw(reinterpret_cast<const u8*>(r.data()), static_cast<i32>(r.size()));
    // Starts at 0 so that a row without the field cannot push an indeterminate number.
    i32 id = 0;
    c.GetLong(100, &id, 0);
    ids.push_back(id);
  }
  return ids;
}

// Wraps a number as a typed value. The tools compare type as well as content, so LongField(5) and
// Text("5") select different rows.
FieldValue LongField(i32 v) {
  FieldValue f;
  f.SetLong(v);
  return f;
}

FieldValue Text(const char* s) {
  FieldValue f;
  f.SetString(s);
  return f;
}

// ---- Search ----

Bytes DatedRow(i32 id, i32 year, i32 month, i32 day) {
  QornLibClient c;
  c.StartRecord("ROWS");
  c.AddLong(100, static_cast<u32>(id));
  // Year 0 means no date at all: field 103 is left out instead of being written with zeros. The
  // date ordering test uses this for its undated row.
  if (year) {
    foundation::SystemTime t;
    t.year = static_cast<u16>(year);
    t.month = static_cast<u16>(month);
    t.day = static_cast<u16>(day);
    // The same hour in every dated row, so two rows of one day tie and only year, month and day
    // decide an order.
    t.hour = 10;
    c.AddTime(103, &t);
  }
  return Tx(c);
}

TEST(ClientTools, SearchFindsTextsNumbersAndDates) {
  // Fill embeds this record in the array, which puts the double two levels below the top: array,
  // "DATI", "SUBR". Finding it requires the search to descend through nested records and to
  // compare a double with a whole number.
  QornLibClient nested;
  nested.StartRecord("DATI");
  nested.OpenSubRecord("SUBR");
  nested.AddDouble(7, 2014.0);
  nested.CloseSubRecord();
  const Bytes withDouble = Tx(nested);
  // The rules differ by type. A date matches on a prefix of the month's name, on leading digits of
  // the year or on the whole day, so "20" hits 2003 and the 20th but not 21 March 1999. Texts
  // match anywhere inside, ignoring case. 3000000000 exceeds the largest signed 32-bit number,
  // 2147483647, and wraps to -1294967296. In the cut case the search text is 87 a's and 13 z's;
  // only its first 87 characters can occur in the data, so a hit proves the cut.
  struct Case {
    const char* what;
    // The array around the rows adds a number of its own, the count 1 in field 2, and the dated
    // rows have the id 1. No case searches for 1, so a hit has to come from the value the case
    // names.
    std::vector<Bytes> rows;
    std::string text;
    i32 expected;
  } cases[] = {
      {"a month's first three letters", {DatedRow(1, 2013, 1, 5)}, "Jan", 1},
      {"another month's name", {DatedRow(1, 2013, 2, 5)}, "Jan", 0},
      {"two letters of a month's name", {DatedRow(1, 2013, 1, 5)}, "ja", 1},
      {"one letter names every month it begins", {DatedRow(1, 2013, 6, 5)}, "j", 1},
      {"the whole name", {DatedRow(1, 2013, 9, 5)}, "SEPTEMBER", 1},
      {"longer than the name", {DatedRow(1, 2013, 5, 5)}, "mayo", 0},
      {"letters inside a name", {DatedRow(1, 2013, 1, 5)}, "anu", 0},
      {"the year", {DatedRow(1, 2014, 3, 3)}, "2014", 1},
      {"the 32-bit number", {Row(2014, 0, "x")}, "2014", 1},
      {"the double 2014.0 in a sub-record", {withDouble}, "2014", 1},
      {"a decimal prefix of the year", {DatedRow(1, 2003, 3, 3)}, "20", 1},
      {"a shorter prefix of the year", {DatedRow(1, 2014, 3, 3)}, "2", 1},
      {"a three-digit prefix", {DatedRow(1, 2014, 3, 3)}, "201", 1},
      {"the year's last digits", {DatedRow(1, 2014, 3, 3)}, "14", 0},
      {"the day", {DatedRow(1, 1999, 3, 20)}, "20", 1},
      {"neither year prefix nor day", {DatedRow(1, 1999, 3, 21)}, "20", 0},
      {"a number beyond 32 bits wraps, never matching a year", {DatedRow(1, 2014, 3, 3)}, "3000000000", 0},
      {"text by lowered containment", {Row(1, 0, "Hello World")}, "WORLD", 1},
      {"text not there", {Row(1, 0, "Hello")}, "help", 0},
      {"digits inside a text", {Row(1, 0, "order 2014-5")}, "2014", 1},
      {"100 characters are cut to 87", {Row(1, 0, (std::string(87, 'a') + "b").c_str())},
       std::string(87, 'a') + std::string(13, 'z'), 1},
      {"an embedded row's fields", {Row(5, 0, "inner")}, "INN", 1},
  };
  for (const Case& c : cases) {
    QornLibClient client;
    Fill(&client, c.rows);
    QornLibClientTools tools(&client);
    EXPECT_EQ(tools.Search(c.text.c_str()), c.expected) << c.what;
  }
  // A tools object may be built on a null client; a search then reports nothing found.
  QornLibClientTools none(nullptr);
  EXPECT_EQ(none.Search("x"), 0);
}

// The caller has to pass a text that is already lowered. "Hello World" is read as "hello world",
// so "world" is found and "WORLD" is not, whereas Search accepts either case. An empty text counts
// as not contained.
TEST(ClientTools, ContainsIgnoreCaseLowersOnlyTheData) {
  const struct {
    const char* data;
    // Passed apart from the data because a C string's length would stop at the NUL: the fourth
    // case needs all 5 bytes of "ab\0cd" to reach "cd". With length 3, "Hello" offers only "Hel",
    // so "llo" is out of reach.
    i32 length;
    const char* text;
    i32 expected;
  } cases[] = {
      {"Hello World", 11, "world", 1},
      {"Hello World", 11, "WORLD", 0},  // the text is taken as given
      {"Hello", 5, "hello!", 0},        // only where all of it fits
      {"ab\0cd", 5, "cd", 1},           // a NUL in the data is a byte like any other
      {"Hello", 5, "", 0},
      {"Hello", 3, "llo", 0},           // the length bounds the data
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QornLibClientTools::ContainsIgnoreCase(reinterpret_cast<const u8*>(c.data), c.length, c.text,
                                                     static_cast<i32>(std::strlen(c.text))),
              c.expected)
        << c.data << " / " << c.text;
  }
}

// ---- Finding rows ----

TEST(ClientTools, FindRowCountsRecordsOfTheTagAndSelectsACopy) {
  QornLibClient client;
  // Positions depend on the tag asked for. Record 3 is index 1 among "ROWS" although it stands
  // third in the array, and record 2 is index 0 among "OTHR" but index 1 when no tag is given.
  Fill(&client, {Tagged("ROWS", 1, 5), Tagged("OTHR", 2, 7), Tagged("ROWS", 3, 7), Tagged("ROWS", 4, 0)});
  // A fifth record without field 101. Searching for 101 = 0 must therefore stop at record 4, which
  // holds a real zero, at index 2.
  QornLibClient noField;
  noField.StartRecord("ROWS");
  noField.AddLong(100, 9);
  client.EmbedRecord(&noField);
  QornLibClientTools tools(&client);
  const struct {
    const char* what;
    const char* tag;
    u32 field;
    i32 value;
    i32 index;
  } cases[] = {
      {"the index counts records of the tag only", "ROWS", 101, 7, 1},
      {"the other tag", "OTHR", 101, 7, 0},
      {"every record without a tag", nullptr, 101, 7, 1},
      {"a value no record holds", "ROWS", 101, 8, -1},
      {"zero is a value, not an absent field", "ROWS", 101, 0, 2},
      {"a record without the field never matches", "ROWS", 102, 0, -1},
      {"a tag no record has", "NONE", 101, 5, -1},
  };
  for (const auto& c : cases) {
    QornLibClient target;
    // The last argument is 0 here and 1 where a test goes on to read the selected row from the
    // target. The index returned does not depend on it, and FindRowIndex has to agree with it.
    EXPECT_EQ(tools.FindRow(c.tag, &target, c.field, c.value, 0), c.index) << c.what;
    EXPECT_EQ(tools.FindRowIndex(c.tag, c.field, c.value), c.index) << c.what;
    // On a miss the target must stay empty, so a caller cannot mistake leftovers for a row.
    if (c.index < 0) {
      EXPECT_EQ(target.GetTxLength(), 0) << c.what;
    }
  }
  // Selected, the row is the target's own copy: it outlives the client it came from.
  QornLibClient selected;
  {
    QornLibClient gone;
    Fill(&gone, {Tagged("ROWS", 1, 5), Tagged("ROWS", 3, 7)});
    QornLibClientTools goneTools(&gone);
    EXPECT_EQ(goneTools.FindRow("ROWS", &selected, 101, 7, 1), 1);
  }
  EXPECT_EQ(Tx(selected), Tagged("ROWS", 3, 7));
  // The reply is read first.
  QornLibClient reply;
  // One row, so its match is index 0. The transmit record still has its own match at index 1,
  // which tells the two sources apart.
  Fill(&reply, {Tagged("ROWS", 8, 7)});
  // The tools object was built before the reply was set, yet the next call reads the reply. The
  // source is thus chosen at each call and not fixed at construction.
  client.SetReply(reply.GetTxBuffer(), reply.GetTxLength());
  QornLibClient target;
  EXPECT_EQ(tools.FindRow("ROWS", &target, 101, 7, 1), 0);
  EXPECT_EQ(Tx(target), Tagged("ROWS", 8, 7));
  QornLibClientTools none(nullptr);
  // Without a client the answer is -1, the same as for a value that no record holds, because 0
  // would name the first row.
  EXPECT_EQ(none.FindRow("ROWS", &target, 101, 7, 0), -1);
}

TEST(ClientTools, FindRowByTextMatchesByCode) {
  QornLibClient client;
  // Among the "ROWS" records the indices run 0 for the row without field 102, 1 for "Alpha", 2 for
  // "beta gamma" and 3 for the empty text; the "OTHR" record between them is not counted.
  Fill(&client, {Row(1, 5, nullptr), Row(2, 5, "Alpha"), Tagged("OTHR", 3, 0), Row(4, 7, "beta gamma"),
                 Row(5, 7, "")});
  QornLibClientTools tools(&client);
  // Code 0 is exact equality and code 8 is containment without regard to case; 1, 3 and 9 match
  // nothing, even on identical or empty text. The empty text under code 8 gives index 1, the first
  // row that has the field at all. ContainsIgnoreCase returns 0 for an empty text, so the row
  // search cannot leave that case to it.
  const struct {
    const char* what;
    i32 code;
    const char* text;
    i32 index;
  } cases[] = {
      {"equality, whole", 0, "beta gamma", 2},
      {"equality is not containment", 0, "beta", -1},
      {"equality keeps case", 0, "alpha", -1},
      {"the empty text equals an empty field, not a missing one", 0, "", 3},
      {"containment ignoring case", 8, "ALPHA", 1},
      {"containment inside", 8, "GAM", 2},
      {"an empty text is contained in every text", 8, "", 1},
      {"code 1 never matches", 1, "Alpha", -1},
      {"code 3 never matches", 3, "Alpha", -1},
      {"code 9 never matches", 9, "", -1},
  };
  for (const auto& c : cases) {
    QornLibClient target;
    EXPECT_EQ(tools.FindRowByText("ROWS", &target, 102, c.code, c.text, 1), c.index) << c.what;
  }
  QornLibClient target;
  EXPECT_EQ(tools.FindRowByText("ROWS", &target, 102, 8, "beta", 1), 2);
  // The target receives the complete row, header and all fields, and not just the text that
  // matched.
  EXPECT_EQ(Tx(target), Row(4, 7, "beta gamma"));
}

TEST(ClientTools, CountRowsReadsTheReply) {
  QornLibClient reply;
  // The reply holds three records and the transmit record one, so a count of 3 can come from the
  // reply alone, without the two being added up.
  Fill(&reply, {Row(1, 0, "a"), Row(2, 0, "b")});
  QornLibClient other;
  other.StartRecord("OTHR");
  reply.EmbedRecord(&other);
  QornLibClient client;
  Fill(&client, {Row(9, 0, "in the transmit record")});
  client.SetReply(reply.GetTxBuffer(), reply.GetTxLength());
  QornLibClientTools tools(&client);
  // A null tag and an empty one both count records of any tag. A given tag must match in full:
  // "ROW" does not stand for "ROWS".
  EXPECT_EQ(tools.CountRows(nullptr), 3);
  EXPECT_EQ(tools.CountRows(""), 3);
  EXPECT_EQ(tools.CountRows("ROWS"), 2);
  EXPECT_EQ(tools.CountRows("ROW"), 0);
  // No record was started in this client, and the count is 0 instead of an error.
  QornLibClient empty;
  QornLibClientTools emptyTools(&empty);
  EXPECT_EQ(emptyTools.CountRows(nullptr), 0);
}

// ---- Path ----

TEST(ClientTools, FindByPathUsesANamePerLevel) {
  // ARAY: "Customer" -> MIDL row: "Address" -> LEAF row: "City" = Oslo
  //       PACK row named "Box" (field 120): "Count" = 3
  //       "Plain" (a named number), then "Total" at the same level
  QornLibClient leaf;
  // Records are built from the inside out, because a parent takes a copy of its child's finished
  // bytes: the leaf must be complete before the middle embeds it, and the middle before the top
  // does.
  leaf.StartRecord("LEAF");
  leaf.AddNamedCString(5, "City", "Oslo");
  QornLibClient middle;
  middle.StartRecord("MIDL");
  const Bytes l = Tx(leaf);
  // Type '+' marks the field's bytes as a record, which is what lets a path step into it. The name
  // belongs to the field in the parent and not to the "LEAF" record itself.
  middle.AddNamedField(7, "Address", '+', l.data(), static_cast<i32>(l.size()));
  QornLibClient pack;
  pack.StartRecord("PACK");
  // This row is embedded without a name, so field 120 inside it supplies the name a path uses.
  // "Count" alone fails because "Box" has to be spelled first.
  pack.AddCString(120, "Box");
  pack.AddNamedLong(6, "Count", 3);
  QornLibClient top;
  top.StartRecord("ARAY");
  const Bytes m = Tx(middle);
  top.AddNamedField(8, "Customer", '+', m.data(), static_cast<i32>(m.size()));
  top.EmbedRecord(&pack);
  top.AddNamedLong(9, "Plain", 1);
  top.AddNamedLong(10, "Total", 42);
  QornLibClientTools tools(&top);
  const struct {
    // Names are separated by a blank and must match whole and with their case. In "Plain Total"
    // the first name hits a number, which has no inside; the name is used up and the next one is
    // looked for at the same level, giving 42.
    const char* path;
    i32 found;
    u8 type;
    const char* text;  // an 's' result's text
    i32 number;        // an 'E' result's value
  } cases[] = {
      {"Customer Address City", 1, 's', "Oslo", 0},
      {"Box Count", 1, 'E', nullptr, 3},
      {"Count", 0, 0, nullptr, 0},  // a PACK row uses up a name of its own
      {"Box", 1, '+', nullptr, 0},  // the whole PACK row
      {"customer address city", 0, 0, nullptr, 0},
      {"Customer Addr City", 0, 0, nullptr, 0},  // only the beginning of a name
      {"Cust", 0, 0, nullptr, 0},
      {"Customer City", 0, 0, nullptr, 0},       // a level cannot be skipped
      {"Plain Total", 1, 'E', nullptr, 42},      // a name and a blank on a field that is no row
      {"Customer Address City Town", 0, 0, nullptr, 0},
      {"", 0, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    const u8* data = nullptr;
    // A value that no real result has. It must still be there after a miss, which shows that the
    // out parameter is left alone when the path is not found.
    i32 length = -1;
    u8 type = 0;
    // Stops the test on a mismatch, because the checks below read through the pointer that a
    // successful call sets.
    ASSERT_EQ(tools.FindByPath(c.path, &data, &length, &type), c.found) << c.path;
    if (!c.found) {
      EXPECT_EQ(length, -1) << c.path;
      continue;
    }
    EXPECT_EQ(type, c.type) << c.path;
    if (c.text) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), std::strlen(c.text)), c.text) << c.path;
    }
    if (c.type == 'E') {
      EXPECT_EQ(QornLibClient::FieldToLong(data, length, type), c.number) << c.path;
    }
    if (c.type == '+') {
      // The range covers the whole record with its 8-byte header, so it can be handed on as a
      // record without rebuilding it.
      EXPECT_EQ(Bytes(data, data + length), Tx(pack)) << c.path;
    }
  }
}

// ---- Compare ----

Bytes Rec(void (*build)(QornLibClient*)) {
  // Takes a plain function pointer, so the builders in the tables are lambdas without captures.
  // The record is already started when a builder runs; one that adds nothing leaves a bare header.
  QornLibClient c;
  c.StartRecord("DATI");
  build(&c);
  return Tx(c);
}

// The result is the number of the differing field, or -1 when nothing compared differs. A's order
// decides: with A holding 5 then 6 and B holding 6 then 5, both different, the answer is 5. A
// field that only B has is reported too. For a repeated number only the first occurrence counts,
// so 5 = 1, 2 against 5 = 1, 3 is no difference. Names are ignored, but the type is not: the
// number 3 differs from the text "3".
TEST(ClientTools, FirstDifferenceComparesFirstOccurrencesByValue) {
  struct Case {
    const char* what;
    Bytes a, b;
    i32 expected;
  } cases[] = {
      {"only the skipped fields differ", Rec([](QornLibClient* c) { c->AddLong(11, 1), c->AddLong(5, 2), c->AddLong(100, 3); }),
       Rec([](QornLibClient* c) { c->AddLong(11, 9), c->AddLong(5, 2), c->AddLong(100, 8); }), -1},
      {"a field only in B", Rec([](QornLibClient* c) { c->AddLong(5, 2); }),
       Rec([](QornLibClient* c) { c->AddLong(5, 2), c->AddLong(7, 1); }), 7},
      {"a field only in A", Rec([](QornLibClient* c) { c->AddLong(5, 2), c->AddLong(6, 1); }),
       Rec([](QornLibClient* c) { c->AddLong(5, 2); }), 6},
      {"A's first differing field, in A's order", Rec([](QornLibClient* c) { c->AddLong(5, 2), c->AddLong(6, 1); }),
       Rec([](QornLibClient* c) { c->AddLong(6, 2), c->AddLong(5, 3); }), 5},
      {"later occurrences are not compared", Rec([](QornLibClient* c) { c->AddLong(5, 1), c->AddLong(5, 2); }),
       Rec([](QornLibClient* c) { c->AddLong(5, 1), c->AddLong(5, 3); }), -1},
      {"the same value in a named group", Rec([](QornLibClient* c) { c->AddNamedLong(5, "Qty", 3); }),
       Rec([](QornLibClient* c) { c->AddLong(5, 3); }), -1},
      {"a number and its text are not the same value", Rec([](QornLibClient* c) { c->AddLong(5, 3); }),
       Rec([](QornLibClient* c) { c->AddCString(5, "3"); }), 5},
      {"rows carry no number", Rec([](QornLibClient* c) {
         const Bytes row = Row(1, 1, "a");
         c->EmbedRecordBytes(row.data(), static_cast<i32>(row.size()));
       }),
       Rec([](QornLibClient*) {}), -1},
      {"equal records", Rec([](QornLibClient* c) { c->AddCString(5, "x"); }),
       Rec([](QornLibClient* c) { c->AddCString(5, "x"); }), -1},
  };
  for (Case& c : cases) {
    // The last two arguments are field numbers to leave out. The first case depends on them: its
    // fields 11 and 100 differ and only field 5, which is equal, is compared.
    EXPECT_EQ(QornLibClientTools::FirstDifference(c.a.data(), static_cast<i32>(c.a.size()), c.b.data(),
                                                  static_cast<i32>(c.b.size()), 11, 100),
              c.expected)
        << c.what;
  }
  // B read from its reply.
  QornLibClient a, b;
  a.StartRecord("DATI");
  a.AddLong(5, 2);
  const Bytes replied = Rec([](QornLibClient* c) { c->AddLong(5, 3); });
  b.StartRecord("DATI");
  // B's transmit record agrees with A on purpose. Only the value 3 in the reply differs, so the
  // result 5 proves that the reply was the side compared.
  b.AddLong(5, 2);
  b.SetReply(replied.data(), static_cast<i32>(replied.size()));
  EXPECT_EQ(QornLibClientTools::FirstDifference(&a, &b, 0, 0), 5);
}

TEST(ClientTools, SameFieldComparesValues) {
  QornLibClient client;
  client.StartRecord("DATI");
  // The named field is compared with a plain one below. Only number, type and value decide, so the
  // name "Qty" does not make them different.
  client.AddNamedLong(5, "Qty", 3);
  client.AddCString(6, "x");
  QornLibClientTools tools(&client);
  // A field missing on both sides counts as the same, one missing on a single side as different. A
  // caller that needs the field to exist has to check that separately.
  const struct {
    const char* what;
    void (*build)(QornLibClient*);
    u32 field;
    i32 expected;
  } cases[] = {
      {"the same number without a name", [](QornLibClient* c) { c->AddLong(5, 3); }, 5, 1},
      {"another number", [](QornLibClient* c) { c->AddLong(5, 4); }, 5, 0},
      {"the same text", [](QornLibClient* c) { c->AddCString(6, "x"); }, 6, 1},
      {"absent on one side", [](QornLibClient*) {}, 6, 0},
      {"absent on both", [](QornLibClient*) {}, 99, 1},
  };
  for (const auto& c : cases) {
    QornLibClient other;
    other.StartRecord("DATI");
    c.build(&other);
    EXPECT_EQ(tools.SameField(&other, c.field), c.expected) << c.what;
  }
  QornLibClientTools none(nullptr);
  // Without a client the answer is 0, although a missing field could otherwise count as equal to
  // another missing one.
  EXPECT_EQ(none.SameField(&client, 5), 0);
}

// ---- Copy ----

TEST(ClientTools, CopyRecordWithoutAndAppendRows) {
  QornLibClient client;
  Fill(&client, {Row(1, 5, "a"), Row(2, 7, "b")});
  // A field behind the rows, so the copy has to keep what follows the rows as well as what
  // precedes them.
  client.AddLong(3, 4);
  const Bytes before = Tx(client);
  QornLibClientTools tools(&client);
  QornLibClient without;
  tools.CopyRecordWithout(&without, 2);
  QornLibClient expected;
  expected.StartRecord("ARAY");
  // Data and size come from two separate temporaries with equal contents. Both live until the end
  // of the full expression, so the pointer stays valid during the call.
  expected.EmbedRecordBytes(Row(1, 5, "a").data(), static_cast<i32>(Row(1, 5, "a").size()));
  expected.EmbedRecordBytes(Row(2, 7, "b").data(), static_cast<i32>(Row(2, 7, "b").size()));
  expected.AddLong(3, 4);
  EXPECT_EQ(Tx(without), Tx(expected));
  // The current rows go to the target's open record, behind what it holds; the tools' record stays.
  QornLibClient target;
  Fill(&target, {Row(9, 1, "z")});
  EXPECT_EQ(tools.AppendRows(&target), 2);
  EXPECT_EQ(Ids(&target), (std::vector<i32>{9, 1, 2}));
  EXPECT_TRUE(IsValidRecord(target));
  EXPECT_EQ(Tx(client), before);
  // Into its own record: the rows present before, once each.
  EXPECT_EQ(tools.AppendRows(&client), 2);
  EXPECT_EQ(Ids(&client), (std::vector<i32>{1, 2, 1, 2}));
  EXPECT_TRUE(IsValidRecord(client));
}

// A row whose length word does not fit ends the walk: the rows before it are read, no byte past it.
TEST(ClientTools, RowsStopAtARowThatDoesNotFit) {
  // Each case appends one damaged row behind two good ones. With 10 bytes kept, 9 follow the '+'
  // while the length word claims 10, so the row ends one byte outside. A length of 7 cannot even
  // cover the 8-byte header. With 6 bytes kept, only the tag and the first byte of the length word
  // are there to read.
  struct Case {
    const char* what;
    u32 length;  // the broken row's length word
    size_t keep; // bytes of the broken row left in the record
  };
  const Case cases[] = {
      {"longer than the record", 4096, 9},
      {"one byte past the end", 10, 10},
      {"shorter than a header", 7, 9},
      {"header cut short", 8, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QornLibClient good;
    Fill(&good, {Row(1, 5, "a"), Row(2, 7, "b")});
    Bytes bytes = Tx(good);
    // An embedded row is a '+', a four-byte tag and a four-byte length that counts the 8 header
    // bytes but not the '+'. The length word therefore sits at offset 5. The last two bytes begin
    // a number field whose value is missing.
    Bytes broken = {'+', 'R', 'O', 'W', 'S', 0, 0, 0, 0, 'E', 100};
    std::memcpy(broken.data() + 5, &c.length, 4);
    bytes.insert(bytes.end(), broken.begin(), broken.begin() + static_cast<std::ptrdiff_t>(c.keep));
    const u32 total = static_cast<u32>(bytes.size());
    // The outer record's length, at offset 4, is corrected to include the broken bytes. The outer
    // record is then consistent and the embedded row alone is wrong, so the walk is stopped by the
    // row check and not by the outer length.
    std::memcpy(bytes.data() + 4, &total, 4);
    QornLibClient client;
    client.AttachTxBuffer(bytes.data(), static_cast<i32>(bytes.size()), 1);
    EXPECT_EQ(Ids(&client), (std::vector<i32>{1, 2}));
  }
}

// Rows of every shape the change-record merge treats apart: the single pass that groups them must give
// the bytes one merge per later row gives.
TEST(ClientTools, GroupByGivesTheBytesOfMergingRowByRow) {
  using Build = void (*)(QornLibClient*);
  // Unlike Row, this presets no fields, so a row can leave out the key or carry it as a text or a
  // double.
  auto row = [](Build build) {
    QornLibClient c;
    c.StartRecord("ROWS");
    build(&c);
    return Tx(c);
  };
  // Field 101 is the key and field 11 the kind of a change. The first row of a key starts its
  // group and later ones are merged into it in order: key 5 collects the first, third, fourth and
  // seventh rows. The kind 300 does not fit in one byte, while 69 does and is the character code
  // of 'E', so the two number forms must be treated differently. The number 7 and the text "7" are
  // separate keys.
  const std::vector<Bytes> rows = {
      row([](QornLibClient* c) { c->AddLong(101, 5), c->AddLong(7, 1), c->AddLong(150, 1), c->AddByte(11, 'I'); }),
      row([](QornLibClient* c) { c->AddLong(101, 7), c->AddCString(160, "seven"); }),
      // Later rows of 5: a kind, a number carried twice, a field below 100 (never taken from a change).
      row([](QornLibClient* c) { c->AddLong(101, 5), c->AddByte(11, 'E'), c->AddLong(150, 2), c->AddLong(150, 3); }),
      row([](QornLibClient* c) { c->AddLong(101, 5), c->AddLong(8, 9), c->AddNamedLong(170, "Qty", 4); }),
      // Kinds in other forms: a one-character text, a number out of range (no kind), a number in range.
      row([](QornLibClient* c) { c->AddCString(101, "7"), c->AddCString(11, "R"), c->AddLong(300, 1); }),
      row([](QornLibClient* c) { c->AddLong(101, 7), c->AddLong(11, 300), c->AddLong(0x80000000u, 1); }),
      row([](QornLibClient* c) { c->AddLong(101, 5), c->AddLong(11, 69); }),
      // A filler (dropped by a merge) and an embedded row inside a row.
      row([](QornLibClient* c) {
        const u8 filler = '-';
        c->AddLong(101, 7), c->AppendRaw(&filler, 1), c->AddLong(120, 1);
      }),
      row([](QornLibClient* c) {
        c->AddCString(101, "alone2");
        QornLibClient inner;
        inner.StartRecord("INNR");
        inner.AddLong(1, 1);
        c->EmbedRecord(&inner);
      }),
      // A group of one keeps its row as it came, filler and all.
      row([](QornLibClient* c) {
        const u8 filler = '-';
        c->AddCString(101, "alone"), c->AppendRaw(&filler, 1);
      }),
      // No key: rows without the field (one of only a header among them) belong to no group.
      row([](QornLibClient* c) {
        const u8 filler = '-';
        c->AddLong(150, 4), c->AppendRaw(&filler, 1);
      }),
      row([](QornLibClient*) {}),
      // A text holding a NUL (a value of its own), a negative number and its text.
      row([](QornLibClient* c) {
        // Added with an explicit length, since a C string would end at the NUL and yield "ab". A
        // later row has exactly that text as its key, so a comparison that ignored the length
        // would join two groups that must stay apart.
        const u8 text[] = {'a', 'b', 0, 'c'};
        c->AddString(101, text, 4), c->AddLong(150, 5);
      }),
      row([](QornLibClient* c) { c->AddCString(101, "ab"), c->AddLong(150, 6); }),
      row([](QornLibClient* c) { c->AddLong(101, static_cast<u32>(-3)), c->AddLong(150, 6); }),
      row([](QornLibClient* c) { c->AddCString(101, "-3"), c->AddLong(151, 6); }),
  };
  // A numbered sub-record in a change, which the merge may combine element by element.
  QornLibClient sub;
  sub.StartRecord("SUBR");
  QornLibClient date;
  date.StartRecord("DATE");
  date.AddCString(10, "R");
  sub.EmbedRecord(&date);
  QornLibClient withSub;
  withSub.StartRecord("ROWS");
  // The key 7 already exists, so this row becomes one more change to that group instead of opening
  // a new one. The number of groups stays 9.
  withSub.AddLong(101, 7);
  withSub.EmbedRecordWithId(180, &sub);
  // Doubles are the same by a rule no key gives: the whole call takes the row-by-row road.
  std::vector<Bytes> withSubRecord = rows;
  withSubRecord.push_back(Tx(withSub));
  std::vector<Bytes> withDoubles = withSubRecord;
  // Two rows with the same double, so they add one group and not two: 9 becomes 10.
  withDoubles.push_back(row([](QornLibClient* c) { c->AddDouble(101, 2.5), c->AddLong(150, 7); }));
  withDoubles.push_back(row([](QornLibClient* c) { c->AddDouble(101, 2.5), c->AddLong(151, 8); }));

  // The sets build on each other, each adding one harder shape. A failure in a later set but not
  // in the one before points to the shape that was added.
  const struct {
    const std::vector<Bytes>* rows;
    i32 groups;
  } sets[] = {{&rows, 9}, {&withSubRecord, 9}, {&withDoubles, 10}};
  for (const auto& set : sets) {
    QornLibClient client;
    Fill(&client, *set.rows);
    const Bytes before = Tx(client);
    QornLibClientTools tools(&client);
    QornLibClient single, merging;
    const i32 groups = tools.GroupBy(101, &single);
    // GroupByMerging is the reference: it merges later rows one at a time. GroupBy has to match
    // both its group count and its bytes, so a change to the merge rules must be made in both.
    EXPECT_EQ(groups, tools.GroupByMerging(101, &merging));
    // 5, 7, "7", "alone", "alone2", "ab\0c", "ab", -3, "-3" (and 2.5); the keyless rows form none.
    EXPECT_EQ(groups, set.groups);
    EXPECT_EQ(Tx(single), Tx(merging));
    EXPECT_TRUE(IsValidRecord(single));
    EXPECT_EQ(Tx(client), before);
  }
}

// Many rows per group, whose changes mostly repeat the numbers a later change carries: the one-pass
// grouping still gives the bytes of merging row by row (kinds in every order, fillers, numbers on both
// sides of the ones a change is summed up by, numbered sub-records, keys of several kinds).
TEST(ClientTools, GroupByOfManyChangesGivesTheBytesOfMergingRowByRow) {
  // A fixed seed, and the standard fixes the generator's sequence, so a failing round number names
  // the same rows on the next run.
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<Bytes> rows;
    const size_t n = 1 + random() % 40;
    for (size_t i = 0; i < n; ++i) {
      QornLibClient c;
      c.StartRecord("ROWS");
      // Four values, used either as a number or as a text such as "k2", allow at most eight
      // groups. With up to 40 rows many of them share a key, which gives long chains of changes.
      const u32 key = random() % 4;
      // One row in five on average gets a text key, one gets none, and the other three get a
      // number.
      switch (random() % 5) {
        case 0:
          c.AddCString(101, ("k" + std::to_string(key)).c_str());
          break;
        case 1:
          break;  // no key
        default:
          c.AddLong(101, key);
      }
      for (u32 f = random() % 5; f > 0; --f) {
        // 11 is listed twice to make kinds more frequent. The short list makes repeats within a
        // row and across the rows of a group likely, and it has numbers below 100, at 100 and
        // above it, which the merge treats differently.
        static const u32 kNumbers[] = {11, 11, 5, 100, 120, 150, 154, 155, 156, 300};
        const u32 id = kNumbers[random() % 10];
        if (id == 11) {
          // Index 3 picks the NUL, so a kind field can also hold a zero byte besides the three
          // letters.
          c.AddByte(11, static_cast<u8>("IER\0"[random() % 4]));
        } else {
          // Only the values 0 to 2, so changes often repeat a value that is already there.
          c.AddLong(id, random() % 3);
        }
        if (random() % 8 == 0) {
          const u8 filler = '-';
          c.AppendRaw(&filler, 1);
        }
      }
      if (random() % 30 == 0) {
        QornLibClient sub;
        sub.StartRecord("SUBR");
        sub.AddLong(1, 1);
        c.EmbedRecordWithId(140, &sub);
      }
      rows.push_back(Tx(c));
    }
    QornLibClient client;
    Fill(&client, rows);
    QornLibClientTools tools(&client);
    QornLibClient single, merging;
    const i32 groups = tools.GroupBy(101, &single);
    const i32 byRows = tools.GroupByMerging(101, &merging);
    // The count is compared before the bytes, and the first mismatch ends the test with its round
    // number.
    ASSERT_EQ(groups, byRows) << "round " << round;
    ASSERT_EQ(Tx(single), Tx(merging)) << "round " << round;
  }
}

TEST(ClientTools, CopyFieldAndCopyNamedField) {
  // Names at the limit and one character beyond it. The longer one is stored in the record under
  // its full name, yet a lookup by that name must find nothing.
  const std::string longName(QornLibClientTools::kMaxFieldName, 'n');
  const std::string tooLong(QornLibClientTools::kMaxFieldName + 1, 'n');
  // Rebuilds the same record on demand, so that a case cannot see what an earlier one changed.
  // Fields 5 and 7 occur twice, once before the embedded row and once behind it, so a copy must
  // carry on past the row.
  auto source = [&](QornLibClient* c) {
    c->StartRecord("DATI");
    c->AddLong(5, 1);
    c->AddCString(6, "text");
    c->AddNamedCString(7, "Name", "Oslo");
    c->AddLong(300, 9);
    c->EmbedRecordBytes(Row(5, 5, "in a row").data(), static_cast<i32>(Row(5, 5, "in a row").size()));
    c->AddLong(5, 2);
    c->AddCString(7, "Bergen");
    c->AddNamedLong(8, longName.c_str(), 11);
    c->AddNamedLong(9, tooLong.c_str(), 12);
    c->AddNamedLong(10, "Named", 13);
  };
  // A copy takes the form a plain add under the new number would give: moving 300 to 41 must yield
  // the bytes of AddLong(41, 9), and a named field comes out without its name. A lookup by name
  // first resolves the number: "Name" leads to 7, and then both fields numbered 7 are copied,
  // "Oslo" and the unnamed "Bergen".
  struct Case {
    const char* what;
    u32 id;          // CopyField's number when name is null
    const char* name;
    u32 newId;
    i32 count;
    void (*expected)(QornLibClient*);
  } cases[] = {
      {"every occurrence, in order", 5, nullptr, 40, 2,
       [](QornLibClient* t) { t->AddLong(40, 1), t->AddLong(40, 2); }},
      {"a wide number to a narrow one", 300, nullptr, 41, 1, [](QornLibClient* t) { t->AddLong(41, 9); }},
      {"a text to a wide number", 6, nullptr, 500, 1, [](QornLibClient* t) { t->AddCString(500, "text"); }},
      {"a grouped field loses its group; plain fields of the number follow", 7, nullptr, 42, 2,
       [](QornLibClient* t) { t->AddCString(42, "Oslo"), t->AddCString(42, "Bergen"); }},
      {"absent number", 99, nullptr, 43, 0, [](QornLibClient*) {}},
      {"by name: the group's number, every field of it", 0, "Name", 44, 2,
       [](QornLibClient* t) { t->AddCString(44, "Oslo"), t->AddCString(44, "Bergen"); }},
      {"a prefix of a name is another name", 0, "Nam", 45, 0, [](QornLibClient*) {}},
      {"a name that only begins with the one asked for", 0, "Name ", 45, 0, [](QornLibClient*) {}},
      {"names compare with their case", 0, "name", 45, 0, [](QornLibClient*) {}},
      {"the longest name", 0, longName.c_str(), 46, 1, [](QornLibClient* t) { t->AddLong(46, 11); }},
      {"a longer name is never matched", 0, tooLong.c_str(), 47, 0, [](QornLibClient*) {}},
      {"an empty name", 0, "", 47, 0, [](QornLibClient*) {}},
  };
  for (const Case& c : cases) {
    QornLibClient client;
    source(&client);
    const Bytes before = Tx(client);
    QornLibClientTools tools(&client);
    QornLibClient target, expected;
    target.StartRecord("TRGT");
    // The target is not empty, so the comparison also shows that copies go behind what it already
    // holds.
    target.AddLong(1, 7);
    expected.StartRecord("TRGT");
    expected.AddLong(1, 7);
    c.expected(&expected);
    EXPECT_EQ(c.name ? tools.CopyNamedField(c.name, &target, c.newId) : tools.CopyField(c.id, &target, c.newId),
              c.count)
        << c.what;
    EXPECT_EQ(Tx(target), Tx(expected)) << c.what;
    EXPECT_EQ(Tx(client), before) << c.what;
  }
  // Into the very record it reads: the fields present before the copy, appended once each.
  QornLibClient client;
  source(&client);
  QornLibClient expected;
  source(&expected);
  expected.AddLong(48, 1);
  expected.AddLong(48, 2);
  QornLibClientTools tools(&client);
  EXPECT_EQ(tools.CopyField(5, &client, 48), 2);
  EXPECT_EQ(Tx(client), Tx(expected));
  // Source and new number are both 10, so each appended field would itself qualify as a source.
  // The result of 1 shows that only fields present before the call are copied.
  EXPECT_EQ(tools.CopyNamedField("Named", &client, 10), 1);
  expected.AddLong(10, 13);
  EXPECT_EQ(Tx(client), Tx(expected));
  // A null target or a null name copies nothing and returns 0.
  EXPECT_EQ(tools.CopyField(5, nullptr, 1), 0);
  EXPECT_EQ(tools.CopyNamedField(nullptr, &client, 1), 0);
}

// ---- Rows ----

TEST(ClientTools, TakeRowTakesFromTheWorkingCopyByValue) {
  QornLibClient client;
  Fill(&client, {Row(1, 5, "a"), Row(2, 7, "b"), Row(3, 5, "c"), Row(4, 0, nullptr)});
  client.AddLong(3, 1);  // a field behind the rows keeps its place
  const Bytes before = Tx(client);
  QornLibClientTools tools(&client);
  QornLibClient first, second, none;
  // Taking a row removes it from the working copy. That is why the same call returns row 1, then
  // row 3, and then finds no further row of 5.
  EXPECT_EQ(tools.TakeRow(101, LongField(5), &first), 1);
  EXPECT_EQ(tools.TakeRow(101, LongField(5), &second), 1);
  none.StartRecord("KEEP");
  EXPECT_EQ(tools.TakeRow(101, LongField(5), &none), 0);
  EXPECT_EQ(Tx(first), Row(1, 5, "a"));
  EXPECT_EQ(Tx(second), Row(3, 5, "c"));
  EXPECT_EQ(Tx(none).size(), 8u) << "an out request is untouched when no row matches";
  // The out client still holds row 1 from before; the new row replaces it and is not added behind
  // it.
  EXPECT_EQ(tools.TakeRow(102, Text("b"), &first), 1) << "any value, here a text";
  EXPECT_EQ(Tx(first), Row(2, 7, "b"));
  // Row 4 is the only row left at this point. It has no field 102, and its field 101 is the number
  // 0, so neither the empty text nor the text "0" takes it.
  EXPECT_EQ(tools.TakeRow(102, Text(""), &first), 0) << "a row without the field never matches";
  EXPECT_EQ(tools.TakeRow(101, Text("0"), &first), 0) << "a number is not its text";
  EXPECT_EQ(Tx(client), before) << "the caller's client still holds every row";
  QornLibClient expected;
  expected.StartRecord("ARAY");
  expected.AddLong(2, 4);  // the count field still says four rows
  expected.EmbedRecordBytes(Row(4, 0, nullptr).data(), static_cast<i32>(Row(4, 0, nullptr).size()));
  expected.AddLong(3, 1);
  EXPECT_EQ(Tx(*tools.Current()), Tx(expected));
}

// Rows of values 5, 7, 5: two groups in an "ARAY", the first holding both rows of 5 merged.
TEST(ClientTools, GroupByGroupsByValueIntoAnAray) {
  QornLibClient change;
  // The later row of 5 has fields 101 and 102 but no id, so the merged result shows which fields
  // came from the change and which survived from the first row.
  change.StartRecord("ROWS");
  change.AddLong(101, 5);
  change.AddCString(102, "later");
  QornLibClient client;
  Fill(&client, {Row(1, 5, "first"), Row(2, 7, "b"), Tx(change), Tagged("ROWS", 4, 0)});
  QornLibClient text;
  text.StartRecord("ROWS");
  text.AddCString(101, "5");
  client.EmbedRecord(&text);
  QornLibClient keyless;
  keyless.StartRecord("ROWS");
  keyless.AddLong(100, 9);
  client.EmbedRecord(&keyless);
  const Bytes before = Tx(client);
  QornLibClientTools tools(&client);
  QornLibClient out;
  // An out client that already holds a record; grouping must replace it, which the "ARAY" tag
  // below confirms.
  out.StartRecord("JUNK");
  ASSERT_EQ(tools.GroupBy(101, &out), 4) << "5, 7, 0 and the text \"5\"; the keyless row forms none";
  EXPECT_EQ(Tx(client), before) << "grouping leaves the current record as it is";
  // Stops here if there is no full header, because the next line reads the four tag bytes directly
  // from the buffer.
  ASSERT_GE(out.GetTxLength(), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.GetTxBuffer()), 4), "ARAY");
  EXPECT_TRUE(IsValidRecord(out));
  // The expected merge, traced: row 1 holds 100 = 1, 101 = 5 and 102 = "first". The change brings
  // 101 = 5 and 102 = "later", which are written first and displace the old values. Field 100,
  // absent from the change, follows from row 1.
  QornLibClient merged;
  merged.StartRecord("ROWS");
  merged.AddLong(101, 5);  // the change's fields of 100 or more come first
  merged.AddCString(102, "later");
  merged.AddLong(100, 1);
  QornLibClientTools outTools(&out);
  // Groups come in the order in which their keys first appear: 5, 7, 0 and then the text "5".
  // Groups with a single row keep that row's bytes.
  const std::vector<std::string> groups = outTools.Rows();
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(Bytes(groups[0].begin(), groups[0].end()), Tx(merged));
  EXPECT_EQ(Bytes(groups[1].begin(), groups[1].end()), Row(2, 7, "b"));
  EXPECT_EQ(Bytes(groups[3].begin(), groups[3].end()), Tx(text));
  QornLibClient byRows;
  EXPECT_EQ(tools.GroupByMerging(101, &byRows), 4);
  EXPECT_EQ(Tx(byRows), Tx(out));
}

TEST(ClientTools, HasGroupValueLooksForField30) {
  // Field 30 occurs twice with different types, so the lookup must go past the first occurrence to
  // find "x". The 7 is in field 31 and does not count.
  QornLibClient seen;
  seen.StartRecord("TEMP");
  seen.AddLong(30, 5);
  seen.AddCString(30, "x");
  seen.AddLong(31, 7);
  QornLibClientTools tools(&seen);
  EXPECT_EQ(tools.HasGroupValue(LongField(5)), 1);
  EXPECT_EQ(tools.HasGroupValue(Text("x")), 1);
  EXPECT_EQ(tools.HasGroupValue(LongField(7)), 0);
  EXPECT_EQ(tools.HasGroupValue(Text("5")), 0);
}

// The selection the sort is defined by, written out: the first remaining row, unless a later row's key
// compares below it (RString::Compare: 1 whenever exactly one key is empty).
std::vector<size_t> SelectionOrder(std::vector<std::string> keys) {
  // Holds original positions and not keys, so the result can name rows by index after others have
  // been erased.
  std::vector<size_t> left(keys.size());
  for (size_t i = 0; i < left.size(); ++i) left[i] = i;
  std::vector<size_t> order;
  while (!left.empty()) {
    size_t candidate = 0;
    for (size_t k = 1; k < left.size(); ++k) {
      // Strictly below, so of equal keys the earlier row wins. An empty key and a text each
      // compare as 1 against the other, so neither displaces a candidate. For "b", "", "a" the
      // picks are "a", then "b", then "", giving 3, 1, 2. Such a comparison is not a consistent
      // ordering, which std::sort requires, so the expected order is found by selection.
      if (foundation::RString(keys[left[k]].c_str()).Compare(foundation::RString(keys[left[candidate]].c_str())) < 0) {
        candidate = k;
      }
    }
    order.push_back(left[candidate]);
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(candidate));
  }
  return order;
}

TEST(ClientTools, SortByFieldReordersTheCallersClient) {
  // Both keys have 66 characters and differ only in the last. Cut to 65 they are equal and keep
  // the order 1, 2; compared in full they would come out as 2, 1.
  const std::string long1 = std::string(65, 'k') + "b";
  const std::string long2 = std::string(65, 'k') + "a";
  const struct {
    const char* what;
    // Row i gets the id i + 1. In the first case "B" comes out ahead of "a" because the comparison
    // keeps case and capital letters have lower codes.
    std::vector<const char*> names;  // nullptr: no field
    std::vector<i32> ids;
  } cases[] = {
      {"by text, equal keys in their order", {"b", "a", "b", "B"}, {4, 2, 1, 3}},
      {"an empty key stays behind the texts before it", {"b", "", "a"}, {3, 1, 2}},
      {"an empty key first goes out first", {"", "b", "a"}, {1, 3, 2}},
      {"a missing field is an empty key", {"c", nullptr, "b", "a"}, {4, 3, 1, 2}},
      {"empty keys between texts", {"a", "", "c", "b", ""}, {1, 2, 4, 3, 5}},
      {"keys are cut at 65 characters", {long1.c_str(), long2.c_str()}, {1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> rows;
    for (size_t i = 0; i < c.names.size(); ++i) rows.push_back(Row(static_cast<i32>(i + 1), 0, c.names[i]));
    QornLibClient client;
    client.StartRecord("ARAY");
    client.EmbedRecordBytes(rows[0].data(), static_cast<i32>(rows[0].size()));
    client.AddLong(2, 9);  // a field among the rows goes before them all
    for (size_t i = 1; i < rows.size(); ++i) client.EmbedRecordBytes(rows[i].data(), static_cast<i32>(rows[i].size()));
    QornLibClientTools tools(&client);
    tools.SortByField(102);
    EXPECT_EQ(Ids(&client), c.ids) << c.what;
    QornLibClient expected;
    expected.StartRecord("ARAY");
    expected.AddLong(2, 9);
    for (const i32 id : c.ids) {
      expected.EmbedRecordBytes(rows[static_cast<size_t>(id - 1)].data(), static_cast<i32>(rows[static_cast<size_t>(id - 1)].size()));
    }
    EXPECT_EQ(Tx(client), Tx(expected)) << c.what;
  }
  // Random keys, empty ones among them: the order the selection gives.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // From 0 to 11 rows, so an array without rows goes through the sort too.
    const size_t n = random() % 12;
    std::vector<std::string> keys;
    std::vector<Bytes> rows;
    for (size_t i = 0; i < n; ++i) {
      // About a third of the keys are empty and the rest come from four letters, so ties and empty
      // keys between texts turn up often.
      keys.push_back(random() % 3 == 0 ? std::string() : std::string(1, static_cast<char>('a' + random() % 4)));
      rows.push_back(Row(static_cast<i32>(i), 0, keys.back().c_str()));
    }
    QornLibClient client;
    Fill(&client, rows);
    QornLibClientTools tools(&client);
    tools.SortByField(102);
    std::vector<i32> expected;
    for (const size_t i : SelectionOrder(keys)) expected.push_back(static_cast<i32>(i));
    ASSERT_EQ(Ids(&client), expected) << "round " << round;
  }
}

TEST(ClientTools, MergeByDateReordersTheCallersClient) {
  // Rows 1 and 4 have the same date, row 2 has none, and the rest are out of order.
  const std::vector<Bytes> rows = {DatedRow(1, 2020, 5, 1), DatedRow(2, 0, 0, 0), DatedRow(3, 2019, 1, 1),
                                   DatedRow(4, 2020, 5, 1), DatedRow(5, 2019, 12, 31)};
  // Order 0 sorts the oldest first and 1 the newest first, with an undated row counting as the
  // oldest. Ties keep their original order in both directions, so order 1 gives 1, 4 and is not a
  // plain reversal of order 0. Other values leave the rows as they stand, yet the field among them
  // is still moved ahead.
  const struct {
    i32 order;
    std::vector<i32> ids;
  } cases[] = {{0, {2, 3, 5, 1, 4}}, {1, {1, 4, 5, 3, 2}}, {2, {1, 2, 3, 4, 5}}, {-1, {1, 2, 3, 4, 5}}};
  for (const auto& c : cases) {
    QornLibClient client;
    client.StartRecord("ARAY");
    client.EmbedRecordBytes(rows[0].data(), static_cast<i32>(rows[0].size()));
    client.AddNamedLong(2, "Count", 5);  // a named field among the rows goes before them, name kept
    for (size_t i = 1; i < rows.size(); ++i) client.EmbedRecordBytes(rows[i].data(), static_cast<i32>(rows[i].size()));
    QornLibClientTools tools(&client);
    tools.MergeByDate(103, c.order);
    EXPECT_EQ(Ids(&client), c.ids) << "order " << c.order;
    QornLibClient expected;
    expected.StartRecord("ARAY");
    expected.AddNamedLong(2, "Count", 5);
    for (const i32 id : c.ids) {
      expected.EmbedRecordBytes(rows[static_cast<size_t>(id - 1)].data(), static_cast<i32>(rows[static_cast<size_t>(id - 1)].size()));
    }
    EXPECT_EQ(Tx(client), Tx(expected)) << "order " << c.order;
  }
}

// After rows were taken, the sorts reorder the working copy and leave the caller's client alone.
TEST(ClientTools, SortsAfterTakingWorkOnTheWorkingCopy) {
  QornLibClient client;
  Fill(&client, {Row(1, 5, "b"), Row(2, 7, "a"), Row(3, 9, "c")});
  const Bytes before = Tx(client);
  QornLibClientTools tools(&client);
  QornLibClient taken;
  // This take sets the working copy apart from the caller's record. Without it the sort would
  // rewrite the caller's client, as the sorting tests above expect.
  ASSERT_EQ(tools.TakeRow(101, LongField(9), &taken), 1);
  tools.SortByField(102);
  EXPECT_EQ(Tx(client), before);
  // Rows 1 and 2 remain with the texts "b" and "a", so sorting the working copy puts 2 ahead of 1.
  EXPECT_EQ(Ids(tools.Current()), (std::vector<i32>{2, 1}));
}

}  // namespace
}  // namespace lw::data
