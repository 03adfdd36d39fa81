// Block text files read into "ARAY" records, and positional parameters from a query-style text.
#include "records/text/text_readers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

using rectest::TxBytes;

namespace {

// The "ARAY" record the reader makes of the file text.
std::vector<u8> ReadRecord(const std::string& text, QornLibClient* dictionary = nullptr, i32 format = 1) {
  // The stream reads the string's own memory, so text must stay alive until fclose.
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  QornLibClient c;
  c.StartRecord("JUNK");  // replaced
  // An empty text goes in as a null stream, so the empty file case takes the reader's null path.
  TextFileToArray(c, text.empty() ? nullptr : f, format, dictionary);
  std::fclose(f);
  return TxBytes(c);
}

// The same record made with the writers: each row is a tag and (number, value) fields.
struct ArrayRow {
  const char* tag;
  std::vector<std::pair<u32, std::string>> fields;
};
// Fields are written with AddString and no names, as the reader does without a dictionary, so the
// two results can be compared byte for byte.
std::vector<u8> Expected(const std::vector<ArrayRow>& rows) {
  QornLibClient c;
  c.StartRecord("ARAY");
  for (const ArrayRow& r : rows) {
    QornLibClient row;
    row.StartRecord(r.tag);
    for (const auto& [id, value] : r.fields) {
      row.AddString(id, reinterpret_cast<const u8*>(value.data()), static_cast<i32>(value.size()));
    }
    c.EmbedRecord(&row);
  }
  return TxBytes(c);
}

// Built on first use and kept for the whole run. Number 5 is defined twice, so both "price" and
// "cost" lead to 5 while 5 leads back only to "Price".
QornLibClient* PriceDefinitions() {
  static QornLibClient* dict = [] {
    auto* d = new QornLibClient;
    d->StartRecord("DICT");
    for (auto [n, name] : {std::pair<u32, const char*>{5, "Price"}, {6, "Qty"}, {5, "Cost"}}) {
      QornLibClient def;
      def.StartRecord("DMEF");
      def.AddLong(10, n);
      def.AddCString(162, name);
      d->EmbedRecord(&def);
    }
    return d;
  }();
  return dict;
}

TEST(TextFileToArray, BlocksOfFieldLines) {
  // Shared by the first three cases, which differ only in line ends and comments and must give the
  // same bytes.
  const std::vector<u8> twoBlocks = Expected({{"DATS", {{1, "Bread"}, {2, "2.50"}}}, {"DATS", {{1, "Bun"}}}});
  struct Case {
    const char* what;
    std::string text;
    std::vector<u8> expected;
  };
  // In the bad lines case "x=1" has no dictionary to name it, "7" has no '=', the digits of "12a"
  // stop early and 99999999999 exceeds 32 bits, which leaves only the empty field 3. "1=a" opens
  // its file without becoming a tag because it has three characters, not four.
  const std::vector<Case> cases = {
      {"the example", "DATS\n1=Bread\n2=2.50\n\nDATS\n1=Bun\n", twoBlocks},
      {"CR LF line ends, no LF at the end", "DATS\r\n1=Bread\r\n2=2.50\r\n\r\nDATS\r\n1=Bun", twoBlocks},
      {"a comment does not end a block", "DATS\n1=Bread\n;x\n2=2.50\n\nDATS\n;\n1=Bun\n", twoBlocks},
      {"a 4-character line after a field line is a field line", "DATS\n1=Bread\n9=ab\n",
       Expected({{"DATS", {{1, "Bread"}, {9, "ab"}}}})},
      {"empty value, bad lines ignored", "ITEM\n3=\nx=1\n7\n12a=5\n99999999999=big\n",
       Expected({{"ITEM", {{3, ""}}}})},
      {"wide numbers", "ITEM\n4294967295=top\n300=w\n", Expected({{"ITEM", {{4294967295u, "top"}, {300, "w"}}}})},
      {"fields before the first tag keep a DATS row", "1=a\n\nITEM\n2=b\n",
       Expected({{"DATS", {{1, "a"}}}, {"ITEM", {{2, "b"}}}})},
      {"a tag line alone gives an empty row", "ITEM\n\n\nDATS\n1=x\n", Expected({{"ITEM", {}}, {"DATS", {{1, "x"}}}})},
      {"empty file", "", Expected({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rectest::Hex(ReadRecord(c.text)), rectest::Hex(c.expected));
  }
  // Not even an empty "ARAY" is made for another format, and the "JUNK" record is gone too.
  EXPECT_EQ(ReadRecord("DATS\n1=x\n", nullptr, 2), std::vector<u8>());
}

TEST(TextFileToArray, LongLinesStayWhole) {
  // The "123=tail" at the end of the value would turn up as field 123 if the reader ever broke the
  // line in front of it.
  const std::string value(20000, 'v');
  EXPECT_EQ(ReadRecord("DATS\n1=" + value + "123=tail\n2=b\n"), Expected({{"DATS", {{1, value + "123=tail"}, {2, "b"}}}}));
  // Past the reader's cap the rest of the line is dropped, never read as a line of its own.
  std::string longLine = "DATS\n1=" + std::string(internal::kMaxLineBytes + 10, 'w') + "\n2=b\n";
  std::vector<u8> bytes = ReadRecord(longLine);
  QornLibClient c;
  c.StartRecord("ARAY");
  QornLibClient row;
  row.StartRecord("DATS");
  // The cap covers the whole line including "1=", so two bytes fewer of the value remain: 16777214
  // of 16777216. Field 2 after it shows that reading resumes at the next real line.
  std::string kept(internal::kMaxLineBytes - 2, 'w');
  row.AddString(1, reinterpret_cast<const u8*>(kept.data()), static_cast<i32>(kept.size()));
  row.AddCString(2, "b");
  c.EmbedRecord(&row);
  // EXPECT_TRUE keeps a failure from printing two records of 16 MB each.
  EXPECT_TRUE(bytes == TxBytes(c));
}

TEST(TextFileToArray, DictionaryNames) {
  QornLibClient* dict = PriceDefinitions();
  QornLibClient c;
  // The names differ in case from the definitions, and "unknown" is defined nowhere, so its line
  // leaves no field. The remaining four lines give four fields, three of them number 5, since
  // repeated numbers are not merged.
  std::string text = "DATS\nprice=3\nQTY=4\ncost=9\nunknown=1\n5=7\n";
  FILE* f = fmemopen(text.data(), text.size(), "r");
  TextFileToArray(c, f, 1, dict);
  std::fclose(f);
  QornLibClient row;
  row.StartRecord("DATS");
  // The first definition of a name or number wins: "cost" is field 5, named "Price".
  row.AddNamedString(5, "Price", reinterpret_cast<const u8*>("3"), 1);
  row.AddNamedString(6, "Qty", reinterpret_cast<const u8*>("4"), 1);
  row.AddNamedString(5, "Price", reinterpret_cast<const u8*>("9"), 1);
  row.AddNamedString(5, "Price", reinterpret_cast<const u8*>("7"), 1);
  QornLibClient expected;
  expected.StartRecord("ARAY");
  expected.EmbedRecord(&row);
  EXPECT_EQ(rectest::Hex(TxBytes(c)), rectest::Hex(TxBytes(expected)));
  // Without a dictionary the named lines are ignored.
  EXPECT_EQ(ReadRecord("DATS\nprice=3\n5=7\n"), Expected({{"DATS", {{5, "7"}}}}));
}

TEST(TextFileToArray, NullStreamGivesAnEmptyArray) {
  QornLibClient c;
  TextFileToArray(c, nullptr, 1, nullptr);
  // The tag "ARAY" followed by the length word 8, low byte first: a header without fields.
  EXPECT_EQ(rectest::Hex(TxBytes(c)), "41 52 41 59 08 00 00 00");
}

TEST(ParsePositionalParameters, FromFieldTwentyThenFields) {
  struct Case {
    const char* what;
    const char* text;
    i32 field2;  // 0: absent
    i32 count;
    std::vector<std::string> expected;  // parameters 1..6, "-" untouched
  };
  // In the '&' case p3 and p4 are set, while "p5=" has an empty value and "p6" has no '=', so both
  // keep their old content. With count 2 only index 1 is in range, so p2 is ignored.
  const std::vector<Case> cases = {
      {"names p1..p6 without regard to case", "p1=a&P2=b&x=c", 0, 7, {"a", "b", "-", "-", "-", "-"}},
      {"a field of the record overrides", "p1=a&P2=b", 42, 7, {"a", "42", "-", "-", "-", "-"}},
      {"count limits the indexes", "p1=a&p2=b", 0, 2, {"a", "-", "-", "-", "-", "-"}},
      {"'&' forms, blanks, empty values", "  p3=c&&p4=d&p5=&p6", 0, 7, {"-", "-", "c", "d", "-", "-"}},
      {"no '='", "p1", 0, 7, {"-", "-", "-", "-", "-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QornLibClient r;
    r.StartRecord("DATS");
    r.AddCString(20, c.text);
    if (c.field2) r.AddLong(2, static_cast<u32>(c.field2));
    FieldValue params[7];
    // The "-" marks each parameter beforehand, so one that was never written can be told from one
    // that was set.
    for (FieldValue& p : params) p.SetString("-");
    ParsePositionalParameters(r, params, c.count);
    EXPECT_STREQ(params[0].CStr(), "-");
    for (int i = 1; i <= 6; ++i) {
      SCOPED_TRACE(i);
      // An overriding field arrives as a number, so its type and raw value are checked here and
      // the "42" in the table is not compared.
      if (c.field2 && i == 2 && i < c.count) {
        EXPECT_EQ(params[i].type, static_cast<u32>(kFvLong));
        EXPECT_EQ(params[i].GetLongRaw(), c.field2);
      } else {
        EXPECT_STREQ(params[i].CStr(), c.expected[static_cast<size_t>(i - 1)].c_str());
      }
    }
  }
}

}  // namespace
