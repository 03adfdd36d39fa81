#include "data/client_tools/qorn_lib_client_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lw::data {
namespace {

using records::QornLibClient;
using Bytes = std::vector<u8>;

Bytes Tx(const QornLibClient& c) { return Bytes(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength()); }

Bytes Row(i32 id, i32 group, const char* name) {
  QornLibClient c;
  c.StartRecord("ROWS");
  c.AddLong(100, static_cast<u32>(id));
  c.AddLong(101, static_cast<u32>(group));
  if (name) c.AddCString(102, name);
  return Tx(c);
}

void Fill(QornLibClient* c, const std::vector<Bytes>& rows) {
  c->StartRecord("ARAY");
  c->AddLong(2, static_cast<u32>(rows.size()));
  for (const Bytes& r : rows) c->EmbedRecordBytes(r.data(), static_cast<i32>(r.size()));
}

std::vector<i32> Ids(const QornLibClientTools& tools) {
  std::vector<i32> ids;
  for (const std::string& r : tools.Rows()) {
    QornLibClient c;
    c.AppendRaw(reinterpret_cast<const u8*>(r.data()), static_cast<i32>(r.size()));
    i32 id = 0;
    c.GetLong(100, &id, 0);
    ids.push_back(id);
  }
  return ids;
}

TEST(ClientTools, TakeRowLeavesTheCallersClientByteIdentical) {
  QornLibClient client;
  Fill(&client, {Row(1, 5, "a"), Row(2, 7, "b"), Row(3, 5, "c")});
  const Bytes before = Tx(client);
  QornLibClientTools tools(&client);
  QornLibClient first, second, none;
  EXPECT_EQ(tools.TakeRow(101, 5, &first), 1);
  EXPECT_EQ(tools.TakeRow(101, 5, &second), 1);
  EXPECT_EQ(tools.TakeRow(101, 5, &none), 0);
  EXPECT_EQ(Tx(first), Row(1, 5, "a"));
  EXPECT_EQ(Tx(second), Row(3, 5, "c"));
  EXPECT_EQ(Ids(tools), std::vector<i32>{2});
  EXPECT_EQ(Tx(client), before);
  // The tools' copy is a well-formed record with its other fields kept.
  EXPECT_TRUE(tools.Current()->IsValidRecord());
  i32 count = 0;
  const_cast<QornLibClient*>(tools.Current())->GetLong(2, &count, 0);
  EXPECT_EQ(count, 3);
}

TEST(ClientTools, FindRowAndIndex) {
  QornLibClient client;
  Fill(&client, {Row(1, 5, "a"), Row(2, 7, "b")});
  QornLibClientTools tools(&client);
  EXPECT_EQ(tools.FindRowIndex(101, 7), 1);
  EXPECT_EQ(tools.FindRowIndex(101, 8), -1);
  QornLibClient row;
  EXPECT_EQ(tools.FindRow(100, 2, &row), 1);
  EXPECT_EQ(Tx(row), Row(2, 7, "b"));
}

TEST(ClientTools, GroupByMergesLaterRowsIntoTheFirst) {
  QornLibClient client;
  Fill(&client, {Row(1, 5, nullptr), Row(2, 7, "b"), Row(3, 5, "c")});
  QornLibClientTools tools(&client);
  EXPECT_EQ(tools.GroupBy(101), 2);
  EXPECT_EQ(Ids(tools), (std::vector<i32>{3, 2})) << "the first group took the later row's fields";
  const std::string first = tools.Rows()[0];
  EXPECT_NE(first.find('c'), std::string::npos);
  EXPECT_EQ(tools.HasGroupValue("5"), 1);
  EXPECT_EQ(tools.HasGroupValue("7"), 1);
  EXPECT_EQ(tools.HasGroupValue("6"), 0);
}

TEST(ClientTools, GroupByLeavesOutRowsWithoutTheField) {
  QornLibClient client;
  QornLibClient keyless;
  keyless.StartRecord("ROWS");
  keyless.AddLong(100, 9);
  Fill(&client, {Row(1, 5, nullptr), Tx(keyless), Row(2, 7, "b")});
  for (const bool merging : {false, true}) {
    QornLibClient copy;
    copy.AppendRaw(client.GetTxBuffer(), client.GetTxLength());
    QornLibClientTools tools(&copy);
    EXPECT_EQ(merging ? tools.GroupByMerging(101) : tools.GroupBy(101), 2);
    EXPECT_EQ(Ids(tools), (std::vector<i32>{1, 2}));
    EXPECT_EQ(tools.HasGroupValue(""), 0);
  }
}

// Rows of every shape the change-record merge treats apart: the single pass that groups them must give
// the bytes one merge per later row gives.
TEST(ClientTools, GroupByGivesWhatMergingRowByRowGives) {
  using Build = void (*)(QornLibClient*);
  auto row = [](Build build) {
    QornLibClient c;
    c.StartRecord("ROWS");
    build(&c);
    return Tx(c);
  };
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
      // A filler (dropped by a merge), an embedded row inside a row, a double key (its text form).
      row([](QornLibClient* c) {
        const u8 filler = '-';
        c->AddDouble(101, 2.5), c->AppendRaw(&filler, 1), c->AddLong(120, 1);
      }),
      row([](QornLibClient* c) {
        c->AddDouble(101, 2.5);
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
      // A text key cut at its NUL, a negative number.
      row([](QornLibClient* c) {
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
  withSub.AddLong(101, 7);
  withSub.EmbedRecordWithId(180, &sub);
  std::vector<Bytes> all = rows;
  all.push_back(Tx(withSub));

  for (const std::vector<Bytes>* set : {&rows, static_cast<const std::vector<Bytes>*>(&all)}) {
    QornLibClient client;
    Fill(&client, *set);
    const Bytes before = Tx(client);
    QornLibClientTools single(&client);
    QornLibClientTools merging(&client);
    const i32 groups = single.GroupBy(101);
    EXPECT_EQ(groups, merging.GroupByMerging(101));
    EXPECT_EQ(groups, 6);  // the keyless rows form none
    EXPECT_EQ(Tx(*single.Current()), Tx(*merging.Current()));
    EXPECT_TRUE(single.Current()->IsValidRecord());
    for (const char* value : {"5", "7", "2.500000", "alone", "", "ab", "-3", "2.5", "6"}) {
      EXPECT_EQ(single.HasGroupValue(value), merging.HasGroupValue(value)) << value;
    }
    EXPECT_EQ(Tx(client), before);
  }
}

TEST(ClientTools, SortByFieldIsStableWithEmptyKeysFirst) {
  QornLibClient client;
  Fill(&client, {Row(1, 0, "b"), Row(2, 0, nullptr), Row(3, 0, "a"), Row(4, 0, "b"), Row(5, 0, ""),
                 Row(6, 0, "B")});
  const Bytes before = Tx(client);
  QornLibClientTools tools(&client);
  tools.SortByField(102);
  EXPECT_EQ(Ids(tools), (std::vector<i32>{2, 5, 6, 3, 1, 4}));
  EXPECT_EQ(Tx(client), before);
}

TEST(ClientTools, FirstDifference) {
  auto rec = [](std::vector<std::pair<u32, i32>> fields) {
    QornLibClient c;
    c.StartRecord("DATI");
    for (auto [id, v] : fields) c.AddLong(id, static_cast<u32>(v));
    return Tx(c);
  };
  struct Case {
    const char* name;
    Bytes a, b;
    i32 expected;
  } cases[] = {
      {"only skipped fields differ", rec({{11, 1}, {5, 2}, {100, 3}}), rec({{11, 9}, {5, 2}, {100, 8}}), -1},
      {"a field only in B", rec({{5, 2}}), rec({{5, 2}, {7, 1}}), 7},
      {"a field only in A", rec({{5, 2}, {6, 1}}), rec({{5, 2}}), 6},
      {"A's first differing field", rec({{5, 2}, {6, 1}}), rec({{6, 2}, {5, 3}}), 5},
      {"a repeated field compared by occurrence", rec({{5, 1}, {5, 2}}), rec({{5, 1}, {5, 3}}), 5},
      {"a second occurrence only in B", rec({{5, 1}}), rec({{5, 1}, {5, 1}}), 5},
      {"equal records", rec({{5, 1}}), rec({{5, 1}}), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QornLibClientTools::FirstDifference(c.a.data(), static_cast<i32>(c.a.size()), c.b.data(),
                                                  static_cast<i32>(c.b.size()), 11, 100),
              c.expected)
        << c.name;
  }
}

TEST(ClientTools, CountRowsReadsTheReply) {
  QornLibClient reply;
  Fill(&reply, {Row(1, 0, "a"), Row(2, 0, "b")});
  QornLibClient other;
  other.StartRecord("OTHR");
  reply.EmbedRecord(&other);
  QornLibClient client;
  client.SetReply(reply.GetTxBuffer(), reply.GetTxLength());
  EXPECT_EQ(QornLibClientTools::CountRows(&client, nullptr), 3);
  EXPECT_EQ(QornLibClientTools::CountRows(&client, ""), 3);
  EXPECT_EQ(QornLibClientTools::CountRows(&client, "ROWS"), 2);
  QornLibClient empty;
  EXPECT_EQ(QornLibClientTools::CountRows(&empty, nullptr), 0);
  EXPECT_EQ(QornLibClientTools::ContainsIgnoreCase("Hello World", "wORLD"), 1);
  EXPECT_EQ(QornLibClientTools::ContainsIgnoreCase("Hello", "help"), 0);
}

TEST(ClientTools, FindByTextCompareAndCopy) {
  QornLibClient client;
  Fill(&client, {Row(1, 5, "Alpha"), Row(2, 7, "beta gamma")});
  const Bytes before = Tx(client);
  QornLibClientTools tools(&client);
  QornLibClient row;
  EXPECT_EQ(tools.FindRowByText(102, "beta gamma", 0, &row), 1);
  EXPECT_EQ(Tx(row), Row(2, 7, "beta gamma"));
  EXPECT_EQ(tools.FindRowByText(102, "beta", 0, nullptr), -1) << "equality is whole";
  EXPECT_EQ(tools.FindRowByText(102, "ALPHA", 8, nullptr), 0) << "code 8 ignores case";
  QornLibClient a, b;
  a.AppendRaw(Row(1, 5, "x").data(), static_cast<i32>(Row(1, 5, "x").size()));
  b.AppendRaw(Row(2, 5, "y").data(), static_cast<i32>(Row(2, 5, "y").size()));
  EXPECT_EQ(QornLibClientTools::SameField(&a, &b, 101), 1);
  EXPECT_EQ(QornLibClientTools::SameField(&a, &b, 100), 0);
  EXPECT_EQ(QornLibClientTools::SameField(&a, &b, 999), 1);
  QornLibClient without;
  QornLibClientTools::CopyRecordWithout(&a, &without, 102);
  QornLibClient expected;
  expected.StartRecord("ROWS");
  expected.AddLong(100, 1);
  expected.AddLong(101, 5);
  EXPECT_EQ(Tx(without), Tx(expected));
  QornLibClient more;
  Fill(&more, {Row(9, 1, "z")});
  EXPECT_EQ(tools.AppendRows(&more), 1);
  EXPECT_EQ(Ids(tools), (std::vector<i32>{1, 2, 9}));
  EXPECT_EQ(Tx(client), before);
}

TEST(ClientTools, FindByPathThroughNamedGroupsAndPackRows) {
  QornLibClient leaf;
  leaf.StartRecord("LEAF");
  leaf.AddNamedCString(5, "City", "Oslo");
  QornLibClient pack;
  pack.StartRecord("PACK");
  pack.AddNamedLong(6, "Count", 3);
  QornLibClient middle;
  middle.StartRecord("MIDL");
  {
    // A named group wrapping the leaf record.
    const Bytes l = Tx(leaf);
    middle.AddNamedField(7, "Address", '+', l.data(), static_cast<i32>(l.size()));
  }
  QornLibClient top;
  top.StartRecord("ARAY");
  const Bytes m = Tx(middle);
  top.AddNamedField(8, "Customer", '+', m.data(), static_cast<i32>(m.size()));
  top.EmbedRecord(&pack);
  QornLibClientTools tools(&top);
  foundation::FieldValue v;
  EXPECT_EQ(tools.FindByPath("customer address city", &v), 1);
  EXPECT_STREQ(v.CStr(), "Oslo");
  EXPECT_EQ(tools.FindByPath("Customer Addr City", &v), 0) << "a prefix of a name finds nothing";
  EXPECT_EQ(tools.FindByPath("Count", &v), 1) << "through a PACK row";
  EXPECT_EQ(v.GetLong(), 3);
  EXPECT_EQ(tools.FindByPath("  ", &v), 0);
}

TEST(ClientTools, CopyFieldAndCopyNamedField) {
  const std::string longName(QornLibClientTools::kMaxFieldName, 'n');
  const std::string tooLong(QornLibClientTools::kMaxFieldName + 1, 'n');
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
  EXPECT_EQ(tools.CopyNamedField("Named", &client, 10), 1);
  expected.AddLong(10, 13);
  EXPECT_EQ(Tx(client), Tx(expected));
  EXPECT_EQ(tools.CopyField(5, nullptr, 1), 0);
  EXPECT_EQ(tools.CopyNamedField(nullptr, &client, 1), 0);
}

Bytes DatedRow(i32 id, i32 year, i32 month, i32 day) {
  QornLibClient c;
  c.StartRecord("ROWS");
  c.AddLong(100, static_cast<u32>(id));
  if (year) {
    foundation::SystemTime t;
    t.year = static_cast<u16>(year);
    t.month = static_cast<u16>(month);
    t.day = static_cast<u16>(day);
    t.hour = 10;
    c.AddTime(103, &t);
  }
  return Tx(c);
}

TEST(ClientTools, SearchTextsNumbersAndDates) {
  auto searchIn = [](const std::vector<Bytes>& rows, const std::string& text) {
    QornLibClient client;
    Fill(&client, rows);
    QornLibClientTools tools(&client);
    return tools.Search(text.c_str());
  };
  QornLibClient nested;
  nested.StartRecord("DATI");
  nested.OpenSubRecord("SUBR");
  nested.AddDouble(7, 2014.0);
  nested.CloseSubRecord();
  const Bytes withDouble = Tx(nested);
  struct Case {
    const char* what;
    std::vector<Bytes> rows;
    std::string text;
    i32 expected;
  } cases[] = {
      {"a month name finds its dates", {DatedRow(1, 2013, 1, 5)}, "Jan", 1},
      {"another month's name does not", {DatedRow(1, 2013, 2, 5)}, "Jan", 0},
      {"the year", {DatedRow(1, 2014, 3, 3)}, "2014", 1},
      {"the i32 2014", {Row(2014, 0, "x")}, "2014", 1},
      {"the double 2014.0 in a sub-record", {withDouble}, "2014", 1},
      {"a decimal prefix of the year", {DatedRow(1, 2003, 3, 3)}, "20", 1},
      {"the day", {DatedRow(1, 1999, 3, 20)}, "20", 1},
      {"neither year prefix nor day", {DatedRow(1, 1999, 3, 21)}, "20", 0},
      {"text by lowered containment", {Row(1, 0, "Hello World")}, "WORLD", 1},
      {"text not there", {Row(1, 0, "Hello")}, "help", 0},
      {"100 characters are cut to 87", {Row(1, 0, (std::string(87, 'a') + "b").c_str())}, std::string(87, 'a') + std::string(13, 'z'), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(searchIn(c.rows, c.text), c.expected) << c.what;
}

TEST(ClientTools, MergeByDateOrders) {
  QornLibClient client;
  Fill(&client, {DatedRow(1, 2020, 5, 1), DatedRow(2, 0, 0, 0), DatedRow(3, 2019, 1, 1), DatedRow(4, 2020, 5, 1)});
  for (const auto& [order, ids] : std::vector<std::pair<i32, std::vector<i32>>>{
           {0, {2, 3, 1, 4}}, {1, {1, 4, 3, 2}}, {2, {1, 2, 3, 4}}}) {
    QornLibClientTools tools(&client);
    tools.MergeByDate(103, order);
    EXPECT_EQ(Ids(tools), ids) << "order " << order;
  }
}

}  // namespace
}  // namespace lw::data
