/*
 * Checks the posstring text form in both directions. Reader cases parse a text into a client and
 * compare the rows it then holds; writer cases build a record, render it and compare the text.
 * Where names matter, a second client filled with a few definitions serves as the dictionary. The
 * last test joins both directions by reading back what the writer gave.
 */
#include "records/text/posstring.h"

#include <gtest/gtest.h>

#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/text_reader_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Row;

// The header is checked on every call, so even the empty text must leave a started "DATS" record
// with its length in bytes 4 to 7.
std::vector<Row> Read(const std::string& text, QornLibClient* dict = nullptr) {
  QornLibClient c;
  FromPosString(c, reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()), dict);
  EXPECT_EQ(0, std::memcmp(c.GetTxBuffer(), "DATS", 4));
  EXPECT_EQ(static_cast<u32>(c.GetTxLength()), lw::foundation::LoadU32(c.GetTxBuffer() + 4));
  return rectest::Rows(c);
}

TEST(PosStringReader, ItemFormsGiveTheirFields) {
  QornLibClient dict;
  rectest::AddDefinition(&dict, 40, "Price");
  // An 'E' value of 80 characters is dropped, so f6 gives no row, while f7 keeps its 79 ones. They
  // wrap to -954437177: 10^79 is a multiple of 2^32, and 9 * 954437177 is 1 modulo 2^32.
  const std::string longValue(80, '1');
  struct Case {
    std::string text;
    std::vector<Row> rows;
  } cases[] = {
      {"f3(abc) f7_E(-12) f9_A()", {{3, 's', "abc", ""}, {7, 'E', "-12", ""}, {9, 'A', "", ""}}},
      {"f5(a(b)c)", {{5, 's', "a(b)c", ""}}},
      {"\tF12(x y)  ", {{12, 's', "x y", ""}}},
      {"price(1.50)", {{40, 's', "1.50", ""}}},
      {"PRICE(2)", {{40, 's', "2", ""}}},
      {"qty", {{0, 'A', "", ""}}},
      {"f4", {{4, 'A', "", ""}}},
      {"f5(abc", {{5, 's', "", ""}}},
      {"f6_E(" + longValue + ") f7_E(" + longValue.substr(1) + ")", {{7, 'E', "-954437177", ""}}},
      {"f8_E(4294967297)", {{8, 'E', "1", ""}}},  // wraps as the 32-bit reader did
      // A number-0 item eats one more character: an item glued to it loses its first letter.
      {"unknown(1)f3(x)", {{0, 's', "1", ""}, {0, 's', "x", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.rows, Read(c.text, &dict));
  }
}

TEST(PosStringReader, AppendsToTheOpenRecordAndNeverStandsStill) {
  QornLibClient c;
  c.StartRecord("ABCD");
  c.AddLong(1, 7);
  // The stray brackets give number-0 items, so only the first two rows are pinned; beyond that the
  // call must return and leave a correct record length.
  const char text[] = "f2(x) ( = ) )) ((";
  FromPosString(c, reinterpret_cast<const u8*>(text), sizeof text - 1, nullptr);
  EXPECT_EQ(0, std::memcmp(c.GetTxBuffer(), "ABCD", 4));
  auto rows = rectest::Rows(c);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ((Row{1, 'E', "7", ""}), rows[0]);
  EXPECT_EQ((Row{2, 's', "x", ""}), rows[1]);
  EXPECT_EQ(static_cast<u32>(c.GetTxLength()), lw::foundation::LoadU32(c.GetTxBuffer() + 4));
}

TEST(PosStringReader, FromTextChoosesTheReaderByFormat) {
  struct Case {
    const char* format;
    const char* text;
    i32 result;
    std::vector<Row> rows;
  } cases[] = {
      {"PosString", "f3(x)", 1, {{3, 's', "x", ""}}},
      {"JSON", "{\"f3\":\"x\",\"f4\":true}", 1, {{3, 's', "x", ""}, {4, 'E', "1", ""}}},
      {"xml", "f3(x)", 0, {}},
      {nullptr, "f3(x)", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format ? c.format : "(null)");
    QornLibClient r;
    EXPECT_EQ(c.result, FromText(r, c.format, RString(c.text), nullptr));
    EXPECT_EQ(c.rows, rectest::Rows(r));
  }
}

TEST(PosStringWriter, LabelsAndLastOccurrence) {
  QornLibClient r;
  r.StartRecord("DATS");
  r.AddLong(3, 5);
  r.AddCString(8, "x");
  r.AddNamedCString(40, "Amount", "1.5");
  r.AddCString(8, "y");
  r.AddNull(9);

  QornLibClient dict;
  rectest::AddDefinition(&dict, 3, "Qty");
  rectest::AddDefinition(&dict, 9, "");  // an empty name is no label

  // In the flags 3 case, 3 takes the dictionary's name, 40 has no definition and falls back to its
  // group name, and 8 has neither.
  struct Case {
    u32 flags;
    QornLibClient* dict;
    const char* text;
  } cases[] = {
      {0, nullptr, "f3(5) f8(x) f40(1.5) f8(y) f9()"},
      {1, nullptr, "f3(5) f40(1.5) f8(y) f9()"},
      {2, nullptr, "f3(5) f8(x) Amount(1.5) f8(y) f9()"},
      {3, &dict, "Qty(5) Amount(1.5) f8(y) f9()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    RString out("stale");
    RecordToPosString(&out, &r, c.flags, c.dict);
    EXPECT_STREQ(c.text, out.GetText());
  }
}

TEST(PosStringWriter, RendersWhatTheReaderReadsBack) {
  QornLibClient r;
  r.StartRecord("DATS");
  r.AddLong(3, static_cast<u32>(-42));
  r.AddCString(8, "a (nested) value");
  r.AddCString(300, "wide number");
  RString text;
  RecordToPosString(&text, &r, 0, nullptr);
  EXPECT_STREQ("f3(-42) f8(a (nested) value) f300(wide number)", text.GetText());

  QornLibClient back;
  FromPosString(back, reinterpret_cast<const u8*>(text.GetText()), text.GetLength(), nullptr);
  // The writer puts out no type suffix, so the long -42 comes back as an 's' field. The brackets
  // inside field 8 balance, so the reader's depth count finds the right closing one.
  std::vector<Row> expected = {{3, 's', "-42", ""}, {8, 's', "a (nested) value", ""}, {300, 's', "wide number", ""}};
  EXPECT_EQ(expected, rectest::Rows(back));
}

}  // namespace
