// Record holders and rule lists: storage, lookups by number and name, the named writers, and the rule
// check table.
#include "records/client/record_holder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"
#include "records/tools/rule_list.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

// Up to 256 bytes each value differs from the others, so a copy that is shifted or cut short shows
// in the comparison.
std::vector<u8> Filled(i32 n) {
  std::vector<u8> v(static_cast<size_t>(n));
  for (i32 i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<u8>(i);
  return v;
}

// The boundary is 64 bytes: that many stay in the holder's own storage, while 65 move to another
// address. Going back to 10 bytes must return to the first address, which is how the test sees the
// switch without access to the storage.
TEST(RecordHolder, SetDataInlineAndHeap) {
  QornLibClientRecord r;
  std::vector<u8> b64 = Filled(64), b65 = Filled(65), b10 = Filled(10);
  r.SetData(b64.data(), 64);
  EXPECT_EQ(r.GetLength(), 64);
  const u8* inlineAt = r.GetData();
  r.SetData(b65.data(), 65);
  EXPECT_NE(r.GetData(), inlineAt);
  EXPECT_EQ(std::vector<u8>(r.GetData(), r.GetData() + 65), b65);
  r.SetData(b10.data(), 10);  // the heap copy goes (the leak checker would see it otherwise)
  EXPECT_EQ(r.GetData(), inlineAt);
  EXPECT_EQ(std::vector<u8>(r.GetData(), r.GetData() + 10), b10);
  // The record's own bytes may be set again, shorter.
  r.SetData(r.GetData() + 2, 5);
  // Source and destination overlapped in that call. The first byte is now 2 because the copy
  // started two bytes into the old contents 0, 1, 2 and so on.
  EXPECT_EQ(r.GetData()[0], 2);
  r.SetData(nullptr, 0);
  EXPECT_EQ(r.GetData(), nullptr);
  EXPECT_EQ(r.GetLength(), 0);

  QornLibClientRecord a, b;
  // 65 bytes make the source use heap storage, so the copy is tested for the larger case, together
  // with the identifier.
  a.SetData(b65.data(), 65);
  a.SetIdentifier(77);
  b.CopyFrom(&a);
  EXPECT_EQ(b.GetIdentifier(), 77u);
  EXPECT_EQ(std::vector<u8>(b.GetData(), b.GetData() + b.GetLength()), b65);
}

// Field 3 is written twice, first as a long and then as a text, to show that a typed getter passes
// over a field of the wrong type. A missing number gives the caller's default, or 0 from the
// getters that report success.
TEST(RecordHolder, Getters) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 41);
  c.AddDouble(2, 2.5);
  c.AddLong(3, 9);
  c.AddCString(3, "text three");
  c.AddCString(4, "2026-01-02 03:04:05");
  c.AddCString(5, "not a date");
  QornLibClientRecord r;
  r.SetFromClient(&c);
  EXPECT_EQ(r.GetLong(1, -1), 41);
  EXPECT_EQ(r.GetLong(9, -1), -1);
  EXPECT_EQ(r.GetDouble(2, -1.0), 2.5);
  EXPECT_EQ(r.GetDouble(9, -1.0), -1.0);
  i32 n = 0;
  const u8* t = r.GetTextPointer(3, &n);  // the first text field 3, not the first field 3
  ASSERT_NE(t, nullptr);
  // The string is built from the returned length, so the test does not count on a terminating zero
  // behind the text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)), "text three");
  EXPECT_EQ(r.GetTextPointer(1, &n), nullptr);
  FieldValue v;
  EXPECT_EQ(r.GetValue(1, &v), 1u);
  EXPECT_EQ(v.GetLong(), 41);
  EXPECT_EQ(r.GetValue(9, &v), 0u);
  // The date starts zeroed, so the year 2026 can only come from the parsed text.
  RDateTime dt{SystemTime{}};
  ASSERT_EQ(r.GetDateTime(4, &dt), 1u);
  EXPECT_EQ(dt.Get().year, 2026);
  EXPECT_EQ(dt.Get().second, 5);
  // Field 5 exists but does not parse, and a failed call must leave the earlier date in place.
  EXPECT_EQ(r.GetDateTime(5, &dt), 0u);
  EXPECT_EQ(dt.Get().year, 2026);  // untouched

  QornLibClientRecord empty;
  EXPECT_EQ(empty.GetLong(1, -3), -3);
  EXPECT_EQ(empty.GetValue(1, &v), 0u);
  EXPECT_EQ(empty.GetNamedValue(nullptr, &v), 0u);
}

// The second write has to extend the record begun by the first, keep its length word equal to the
// holder's length and leave the identifier alone. Lookups by name ignore letter case.
TEST(RecordHolder, NamedWritersExtendOrStartARecord) {
  QornLibClientRecord r;
  r.SetIdentifier(5);
  r.AddNamedLong(1, "Count", 12);  // empty holder: a new "DATS" record
  r.AddNamedCString(2, "Label", "abc");
  // Stops the test before the tag and the length word are read from a holder that is too short to
  // have them.
  ASSERT_GE(r.GetLength(), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.GetData()), 4), "DATS");
  EXPECT_EQ(lw::foundation::LoadU32(r.GetData() + 4), static_cast<u32>(r.GetLength()));
  EXPECT_EQ(r.GetIdentifier(), 5u);
  FieldValue v;
  EXPECT_EQ(r.GetNamedValue("count", &v), 1u);
  EXPECT_EQ(v.GetLong(), 12);
  EXPECT_EQ(r.GetNamedValue("LABEL", &v), 1u);
  EXPECT_STREQ(v.CStr(), "abc");
  EXPECT_EQ(r.GetNamedValue("other", &v), 0u);
}

// Embeds a template record that gives its name in field 100 and its value in field 101.
void AddTemplate(QornLibClient* c, const char* name, i32 value) {
  QornLibClient t;
  t.StartRecord("TMPF");
  t.AddCString(100, name);
  t.AddLong(101, static_cast<u32>(value));
  c->EmbedRecordBytes(t.GetTxBuffer(), t.GetTxLength());
}

// Whichever match stands first in the record wins, and the result tells its kind: 1 for a field
// that carries the name itself, 2 for a template. With the value 10 in the field and 20 in the
// template, each order shows which one was taken.
TEST(RecordHolder, NamedValuePrecedence) {
  FieldValue v;
  {
    // A named field before a template of the same name wins, and the other way round.
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddNamedLong(1, "Rate", 10);
    AddTemplate(&c, "Rate", 20);
    QornLibClientRecord r;
    r.SetFromClient(&c);
    EXPECT_EQ(r.GetNamedValue("rate", &v), 1u);
    EXPECT_EQ(v.GetLong(), 10);
  }
  {
    QornLibClient c;
    c.StartRecord("DATS");
    AddTemplate(&c, "Rate", 20);
    c.AddNamedLong(1, "Rate", 10);
    QornLibClientRecord r;
    r.SetFromClient(&c);
    EXPECT_EQ(r.GetNamedValue("RATE", &v), 2u);
    EXPECT_EQ(v.GetLong(), 20);
  }
  {
    // A null name takes the first numbered field without a name; an empty name matches no name.
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddNamedLong(1, "Named", 1);
    c.AddLong(2, 2);
    c.AddLong(3, 3);
    QornLibClientRecord r;
    r.SetFromClient(&c);
    EXPECT_EQ(r.GetNamedValue(nullptr, &v), 1u);
    EXPECT_EQ(v.GetLong(), 2);
    EXPECT_EQ(r.GetNamedValue("", &v), 0u);
    EXPECT_EQ(r.GetValueByIdOrName(3, "nothing", &v), 1u);
    EXPECT_EQ(v.GetLong(), 3);
    // Field 1 is found by its number even though its own name is "Named" and not the one passed.
    EXPECT_EQ(r.GetValueByIdOrName(1, "nothing", &v), 1u);
    EXPECT_EQ(v.GetLong(), 1);
  }
}

// Positions count all fields 152, texts or not, while field 153 is not counted. So 0 is "1,5", 1
// is the long, 2 is "10,20" and 3 is the text of 400 characters.
TEST(RecordHolder, RangeTextsAndCharacterSet) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddCString(152, "1,5");
  c.AddLong(152, 0);
  c.AddCString(152, "10,20");
  c.AddCString(153, "0123456789");
  std::string longText(400, '7');
  c.AddCString(152, longText.c_str());
  QornLibClientRecord r;
  r.SetFromClient(&c);
  char buf[300];
  ASSERT_EQ(r.GetRangeText(0, 0, buf, 0), 1u);
  EXPECT_STREQ(buf, "1,5");
  ASSERT_EQ(r.GetRangeText(0, 1, buf, 0), 1u);  // not a text: the next text field 152
  EXPECT_STREQ(buf, "10,20");
  ASSERT_EQ(r.GetRangeText(0, 3, buf, 0), 1u);
  // The 300-byte buffer receives 299 characters and the terminating zero.
  EXPECT_EQ(std::strlen(buf), 299u);
  EXPECT_EQ(r.GetRangeText(0, 4, buf, 0), 0u);
  EXPECT_STREQ(r.GetCharacterSet(0, 0).GetText(), "0123456789");
}

// Builds a rule on the heap that the caller must delete. With both lists empty the record is a
// bare 8-byte header, which AddRecord refuses.
QornLibClientRecord* Rule(const std::vector<std::pair<u32, std::string>>& texts,
                          const std::vector<std::pair<u32, i32>>& longs) {
  QornLibClient c;
  c.StartRecord("DATS");
  for (const auto& [id, v] : longs) c.AddLong(id, static_cast<u32>(v));
  for (const auto& [id, t] : texts) c.AddCString(id, t.c_str());
  auto* r = new QornLibClientRecord();
  r->SetFromClient(&c);
  return r;
}

// Ranges are alternatives: 15 lies outside "1,5" but inside "10,20" and passes, while 7 lies in
// neither and gives 12. A text that is not two numbers counts neither way, so alone it lets 7
// pass, but next to "1, 5" the readable range still decides. A nonzero field 140 turns the first
// failure into 8.
TEST(RuleList, CheckValueTable) {
  struct Row {
    const char* what;
    std::vector<std::pair<u32, std::string>> texts;
    std::vector<std::pair<u32, i32>> longs;
    const char* value;
    u32 want;
  } rows[] = {
      {"min length fails, fatal", {}, {{150, 3}, {140, 1}}, "ab", 8},
      {"min length fails", {}, {{150, 3}}, "ab", 12},
      {"min length passes", {}, {{150, 3}}, "abc", 1},
      {"max length 0 needs empty", {}, {{151, 0}}, "a", 12},
      {"max length 0, empty", {}, {{151, 0}}, "", 1},
      {"no max", {}, {{151, -1}}, "abcdefgh", 1},
      {"digits pass", {{153, "0123456789"}}, {}, "123", 1},
      {"letter fails", {{153, "0123456789"}}, {}, "12a", 12},
      {"letter fails, fatal", {{153, "0123456789"}}, {{140, 1}}, "12a", 8},
      {"ranges hold 3", {{152, "1,5"}, {152, "10,20"}}, {}, "3", 1},
      {"ranges hold 15", {{152, "1,5"}, {152, "10,20"}}, {}, "15", 1},
      {"ranges miss 7", {{152, "1,5"}, {152, "10,20"}}, {}, "7", 12},
      {"unreadable range", {{152, "one to five"}}, {}, "7", 1},
      {"unreadable and real range", {{152, "x"}, {152, "1, 5"}}, {}, "7", 12},
      {"no rule fields", {}, {}, "anything", 1},
  };
  for (const Row& r : rows) {
    QornLibRecordList list;
    QornLibClientRecord* rule = Rule(r.texts, r.longs);
    // The row without rule fields never enters the list, so it checks that an empty list passes
    // any text.
    if (rule->GetLength() >= 9) {
      ASSERT_EQ(list.AddRecord(rule, 1), 1u) << r.what;
    }
    EXPECT_EQ(list.CheckText(r.value, 0), r.want) << r.what;
    // Deleting here is allowed because the list was given a copy, and the list itself lives until
    // the end of the turn.
    delete rule;
  }
}

TEST(RuleList, FirstFailingRecordDecides) {
  QornLibRecordList list;
  EXPECT_EQ(list.CheckText("x", 0), 1u);  // empty list
  QornLibClientRecord* loose = Rule({}, {{150, 5}});
  QornLibClientRecord* strict = Rule({}, {{150, 2}, {140, 1}});
  ASSERT_EQ(list.AddRecord(loose, 0), 1u);
  ASSERT_EQ(list.AddRecord(strict, 0), 1u);
  // "x" has length 1 and breaks both minimums, 5 and 2. The answer is 12 and not 8 because the
  // check returns at the first failing record and never reaches the fatal one.
  EXPECT_EQ(list.CheckText("x", 0), 12u);
  EXPECT_EQ(list.CheckText("xxxxx", 0), 1u);
  delete loose;
  delete strict;
}

TEST(RuleList, RecordsNamesAndOwnership) {
  QornLibRecordList list;
  EXPECT_FALSE(list.HasName());
  EXPECT_EQ(list.SetName(""), 0u);
  EXPECT_EQ(list.SetName(nullptr), 0u);
  EXPECT_EQ(list.SetName("rules"), 1u);
  EXPECT_STREQ(list.GetName(), "rules");
  // 40 characters do not fit the 32-byte inline name, so this name goes to the heap. The empty
  // name afterwards is refused before the old one is released, which is why the long name is still
  // there.
  std::string longName(40, 'n');
  EXPECT_EQ(list.SetName(longName.c_str()), 1u);
  EXPECT_EQ(list.GetName(), longName);
  EXPECT_EQ(list.SetName(""), 0u);
  EXPECT_EQ(list.GetName(), longName);

  // A record of 8 bytes has a header but no field; 9 is the smallest length the list takes.
  QornLibClientRecord header;
  std::vector<u8> b = rectest::Bytes("'DATS' 08 00 00 00");
  header.SetData(b.data(), 8);
  EXPECT_EQ(list.AddRecord(&header, 1), 0u);
  EXPECT_EQ(list.AddRecord(nullptr, 1), 0u);
  EXPECT_EQ(list.GetCount(), 0);

  // A copied record belongs to the list (freed with it); a kept one stays the caller's.
  QornLibClientRecord kept;
  kept.AddNamedLong(1, "n", 1);
  kept.SetIdentifier(3);
  ASSERT_EQ(list.AddRecord(&kept, 1), 1u);
  // The same record goes in a second time without a copy, so index 0 must be a different object
  // and index 1 the caller's own.
  ASSERT_EQ(list.AddRecord(&kept, 0), 1u);
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_NE(list.GetAt(0), &kept);
  EXPECT_EQ(list.GetAt(0)->GetIdentifier(), 3u);
  EXPECT_EQ(list.GetAt(1), &kept);
  EXPECT_EQ(list.GetAt(2), nullptr);
  EXPECT_EQ(list.GetAt(-1), nullptr);
}

// Ownership is switched on before the first record is added. The sizes alone would not show a
// missed delete; that takes a leak checker, both for RemoveAll and for the last record, left to
// the destructor.
TEST(RecordArray, OwningArrayDeletesRecords) {
  QornLibClientRecordArray owning;
  owning.SetOwnsElements();
  for (i32 i = 0; i < 25; ++i) {
    auto* r = new QornLibClientRecord();
    r->AddNamedLong(1, "i", i);
    ASSERT_EQ(owning.Add(r), 1);
  }
  EXPECT_EQ(owning.GetSize(), 25);
  EXPECT_EQ(RecordAt(owning, 24)->GetLong(1, -1), 24);
  EXPECT_EQ(RecordAt(owning, 25), nullptr);
  owning.RemoveAll();
  EXPECT_EQ(owning.GetSize(), 0);
  owning.Add(new QornLibClientRecord());  // freed by the destructor
}

}  // namespace
