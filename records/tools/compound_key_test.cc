// Compound keys: text form both ways, growth, identifiers, comparisons and the field writer.
#include "records/tools/compound_key.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

const char* kExampleText = "b5a3c91f21b000001$42|7f00aa10*142|3c2d1e0fGGGGGHHFNHFBGKCB2e000005*1-5|";
const CompoundKeyPart kExampleParts[] = {
    {0x5A3C91F2, 0}, {0x1B000001, 42}, {0x7F00AA10, 4200}, {0x3C2D1E0F, 1234567890123}, {0x2E000005, -500}};

std::string Text(const CompoundKey& k, i32 size = 2000, i32 quote = 0) {
  std::vector<char> buf(static_cast<size_t>(size) + 8, '#');
  k.Format(buf.data(), size, quote);
  // Nothing beyond size may be touched.
  for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << "byte " << i;
  return std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(size)));
}

TEST(CompoundKey, WorkedExampleRoundTrip) {
  CompoundKey k;
  k.Parse(kExampleText, 0);
  ASSERT_EQ(k.GetCount(), 5);
  for (i32 i = 0; i < 5; ++i) {
    EXPECT_EQ(k.GetPart(i).id, kExampleParts[i].id) << i;
    EXPECT_EQ(k.GetPart(i).value, kExampleParts[i].value) << i;
  }
  EXPECT_EQ(Text(k), kExampleText);
  EXPECT_STREQ(k.ToRString(0).GetText(), kExampleText);
  EXPECT_EQ(Text(k, 2000, 1), std::string("\"") + kExampleText + "\"");
}

TEST(CompoundKey, ValueForms) {
  struct Row {
    i64 value;
    const char* form;
  } const rows[] = {
      {0, ""},
      {1000000000, "*81|"},
      {10000000000, "GGGGGGGILKGBEKGG"},
      {-5, "$-5|"},
      {123456789000, "*2123456789|"},
      {123456789, "$123456789|"},
      {1234567890, "*0123456789|"},  // one zero cut, nine characters left
      {-123456789, "FFFFFFFFFOAKJIEB"},  // ten characters with the sign
      {-1, "$-1|"},
      {INT64_MIN, "OGGGGGGGGGGGGGGG"},
      {INT64_MAX, "NFFFFFFFFFFFFFFF"},
  };
  for (const Row& r : rows) {
    CompoundKey k;
    std::string t = std::string("b12345678");
    if (r.value != 0) {
      // Set the value through the parser's '$' form, then format.
      char buf[40];
      std::snprintf(buf, sizeof buf, "$%" PRId64 "|", r.value);
      t += buf;
    }
    k.Parse(t.c_str(), 0);
    ASSERT_EQ(k.GetCount(), 1);
    ASSERT_EQ(k.GetPart(0).value, r.value);
    std::string formatted = Text(k);
    EXPECT_EQ(formatted, std::string("b12345678") + r.form) << r.value;
    // Whatever the form, the text reads back to the same value.
    CompoundKey back;
    back.Parse(formatted.c_str(), static_cast<i32>(formatted.size()));
    ASSERT_EQ(back.GetCount(), 1) << r.value;
    EXPECT_EQ(back.GetPart(0).value, r.value) << r.value;
    EXPECT_EQ(back.GetPart(0).id, 0x12345678u);
  }
}

TEST(CompoundKey, FormatRoomRules) {
  CompoundKey empty;
  EXPECT_EQ(Text(empty), "");
  EXPECT_EQ(Text(empty, 10, 1), "\"\"");
  EXPECT_EQ(Text(empty, 1, 1), "");  // no room for two quotes: nothing

  CompoundKey one;
  one.Parse("b0000abcd", 0);
  EXPECT_EQ(Text(one, 10), "b");
  EXPECT_EQ(Text(one, 11), "b0000abcd");
  EXPECT_EQ(Text(one, 1), "b");
  EXPECT_EQ(Text(one, 2, 1), "\"\"");  // the marker and the closing quote would not both fit
  EXPECT_EQ(Text(one, 12, 1), "\"b\"");
  EXPECT_EQ(Text(one, 13, 1), "\"b0000abcd\"");

  // A part that does not fit is skipped and the next one is still tried.
  CompoundKey two;
  two.Parse("b00000001$123456789|00000002", 0);
  EXPECT_EQ(Text(two, 12), "b00000002");
}

TEST(CompoundKey, ParseEdges) {
  struct Row {
    const char* text;
    i32 count;
  } rows[] = {
      {"", 0},
      {"x12345678", 0},
      {"\"b12345678\"", 0},  // quotes are the caller's to remove
      {"b", 0},
      {"b12345678", 1},
      {"b12345678*x12|87654321", 1},  // '*' without a digit ends the parse
      {"b1234", 1},
      {"b12345678$5|87654321$6|", 2},
  };
  for (const Row& r : rows) {
    CompoundKey k;
    k.Parse(r.text, 0);
    EXPECT_EQ(k.GetCount(), r.count) << r.text;
  }
  // The length bounds the read: "b12345678" of which only 5 bytes belong to the key.
  CompoundKey k;
  k.Parse("b1234ffff", 5);
  ASSERT_EQ(k.GetCount(), 1);
  EXPECT_EQ(k.GetPart(0).id, 0x1234u);
  // Parsing replaces what was there.
  k.Parse("", 0);
  EXPECT_FALSE(k.HasParts());
}

TEST(CompoundKey, GrowthAndPushOrder) {
  CompoundKey k;
  std::vector<u32> ids;
  for (i32 i = 0; i < 40; ++i) {
    k.PushPart(static_cast<u32>(i));
    ids.insert(ids.begin(), k.GetPart(0).id);
    if (i == 32) {
      EXPECT_EQ(k.GetCapacity(), 34) << "33 parts still inline";
    }
    if (i == 33) {
      EXPECT_EQ(k.GetCapacity(), 68) << "the 34th part moves to the heap";
    }
  }
  ASSERT_EQ(k.GetCount(), 40);
  for (i32 i = 0; i < 40; ++i) {
    EXPECT_EQ(k.GetPart(i).id, ids[static_cast<size_t>(i)]);
    EXPECT_EQ(k.GetPart(i).value, 39 - i);  // newest in front
  }
  std::string text = k.ToRString(0).GetText();
  CompoundKey back;
  back.Parse(text.c_str(), 0);
  EXPECT_EQ(back.Equals(&k), 1u);
  // 64-bit values from two words.
  CompoundKey w;
  w.PushPart(0x89ABCDEFu, -2);
  EXPECT_EQ(w.GetPart(0).value, static_cast<i64>(0xFFFFFFFE89ABCDEFull));
}

TEST(CompoundKey, NewIdentifierProperties) {
  CompoundKey k;
  u32 previous = CompoundKey::LastPartId();
  for (i32 draw = 0; draw < 1000000; ++draw) {
    if (k.GetCount() == 32) k.Parse("", 0);
    k.PushPart();
    const u32 id = k.GetPart(0).id;
    ASSERT_GT(id, 0xFFFFFFu);
    ASSERT_NE(id, previous);
    for (i32 i = 1; i < k.GetCount(); ++i) ASSERT_NE(k.GetPart(i).id, id);
    ASSERT_EQ(CompoundKey::LastPartId(), id);
    previous = id;
  }
}

TEST(CompoundKey, CommonPrefix) {
  CompoundKey a, b, c, empty;
  a.Parse("b00000001000000020000000300000004", 0);
  b.Parse("b00000009000000010000000200000003" "00000004", 0);  // a with a part in front
  c.Parse("b000000010000000900000003", 0);
  EXPECT_EQ(b.CommonPrefix(&a), 4);
  EXPECT_EQ(a.CommonPrefix(&a), 0);  // same first part
  EXPECT_EQ(a.CommonPrefix(&empty), -1);
  EXPECT_EQ(c.CommonPrefix(&b), 0);  // shared first, then a difference
  CompoundKey d;
  d.Parse("b0000007700000078", 0);
  EXPECT_EQ(d.CommonPrefix(&a), 0);
}

TEST(CompoundKey, OverlapAndRelation) {
  CompoundKey a, b, x, dup, empty;
  a.Parse("b000000010000000200000003", 0);
  b.Parse("b00000009000000010000000200000003", 0);
  x.Parse("b0000007700000078", 0);
  dup.Parse("b000000010000000100000005", 0);
  CompoundKeyRange r;
  struct Row {
    const CompoundKey* self;
    const CompoundKey* other;
    u32 overlap;
    u32 relation;
  } rows[] = {
      {&a, &x, CompoundKey::kNothingShared, 16},
      {&a, &a, 0, 0},
      {&b, &a, CompoundKey::kThisInFront, 1},
      {&a, &b, CompoundKey::kOtherInFront, 1},
      {&a, &dup, CompoundKey::kDuplicate, 1},
      {&dup, &a, CompoundKey::kDuplicate, 1},
      {&a, &empty, CompoundKey::kNothingShared, 16},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.self->Overlap(row.other, &r), row.overlap);
    i32 out[2] = {5, 5};
    EXPECT_EQ(row.self->Relation(row.other, out), row.relation);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
  }
  EXPECT_EQ(a.Overlap(&x, &r), CompoundKey::kNothingShared);
  EXPECT_EQ(r.firstThis + r.lastThis + r.firstOther + r.lastOther, 0);
  EXPECT_EQ(r.GetSpan(), 0);
  ASSERT_EQ(b.Overlap(&a, &r), CompoundKey::kThisInFront);
  EXPECT_EQ(r.firstThis, 2);
  EXPECT_EQ(r.lastThis, 4);
  EXPECT_EQ(r.firstOther, 1);
  EXPECT_EQ(r.lastOther, 3);
  EXPECT_EQ(r.GetSpan(), 3);
  CompoundKey both;
  both.Parse("b000000080000000200000003", 0);
  EXPECT_EQ(both.Overlap(&b, &r), CompoundKey::kBothInFront);
  CompoundKey sameStart;
  sameStart.Parse("b0000000100000002", 0);
  EXPECT_EQ(sameStart.Overlap(&a, &r), CompoundKey::kSameStart);
}

TEST(CompoundKey, OverlapOfLongKeys) {
  // 10 000 parts and the same parts behind one new part: positions far beyond any fixed mark table.
  std::string text = "b";
  char buf[16];
  for (i32 i = 1; i <= 10000; ++i) {
    std::snprintf(buf, sizeof buf, "%8.8x", 0x10000000u + static_cast<u32>(i));
    text += buf;
  }
  CompoundKey a, b;
  a.Parse(text.c_str(), 0);
  ASSERT_EQ(a.GetCount(), 10000);
  b.Parse(("bffffffff" + text.substr(1)).c_str(), 0);
  ASSERT_EQ(b.GetCount(), 10001);
  CompoundKeyRange r;
  EXPECT_EQ(b.Overlap(&a, &r), CompoundKey::kThisInFront);
  EXPECT_EQ(r.lastThis, 10001);
  EXPECT_EQ(r.lastOther, 10000);
  EXPECT_EQ(a.Overlap(&b, &r), CompoundKey::kOtherInFront);
  EXPECT_EQ(b.CommonPrefix(&a), 10000);
  EXPECT_EQ(a.Overlap(&a, &r), 0u);
}

TEST(CompoundKey, FieldWriterAndReaders) {
  CompoundKey one;
  one.Parse("b0000abcd", 0);
  QornLibClient c;
  c.StartRecord("DATS");
  AddCompoundKey(c, 7, &one, 0);
  EXPECT_EQ(rectest::Hex(rectest::TxFields(c)), rectest::Hex(rectest::Bytes("4A 07 'b0000abcd'")));

  QornLibClient d;
  d.StartRecord("DATS");
  CompoundKey empty;
  AddCompoundKey(d, 7, &empty, 0);
  AddCompoundKey(d, 7, &one, 9);  // no part fits: no lone marker that would read as a number
  EXPECT_EQ(d.GetTxLength(), 8);
  AddCompoundKey(d, 300, &one, 0);  // a wide number: a text field
  AddCompoundKey(d, 8, nullptr, 0);
  CompoundKey five;
  five.Parse(kExampleText, 0);
  AddCompoundKey(d, 9, &five, 0);  // longer than a fixed-size field
  CompoundKey back;
  back.SetFromField(&d, 300);
  EXPECT_EQ(back.Equals(&one), 1u);
  back.SetFromField(&d, 9);
  EXPECT_EQ(back.Equals(&five), 1u);
  back.SetFromField(&d, 10);
  EXPECT_FALSE(back.HasParts());

  // 34 parts and more: always a text field, whatever its length.
  CompoundKey many;
  for (i32 i = 0; i < 40; ++i) many.PushPart(static_cast<u32>(i * 1000));
  QornLibClient e;
  e.StartRecord("DATS");
  AddCompoundKey(e, 5, &many, 0);
  back.SetFromField(&e, 5);
  EXPECT_EQ(back.Equals(&many), 1u);

  FieldValue v;
  v.SetString(kExampleText);
  back.SetFromValue(&v);
  EXPECT_EQ(back.Equals(&five), 1u);
  back.SetFromValue(nullptr);
  EXPECT_FALSE(back.HasParts());
}

}  // namespace
