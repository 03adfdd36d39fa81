// Packing value slots into a row of compact values: every column keeps its position.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;
using rectest::Hex;

std::string Packed(QornLibReplySet* set) {
  const u8* p = set->GetData();
  return Hex(p, static_cast<size_t>(set->GetLength()));
}

TEST(ReplySetPackTest, SkippedSlotsKeepTheirColumn) {
  FieldValue l7;
  l7.SetLong(7);
  FieldValue ab;
  ab.SetString("ab");
  FieldValue wide;
  wide.SetLong64(i64{1} << 40);
  FieldValue now;
  now.SetNow();
  FieldValue null;
  null.SetNull();

  struct Case {
    const char* name;
    std::vector<std::pair<i32, const FieldValue*>> slots;
    const char* bytes;
  };
  const Case cases[] = {
      {"empty middle slot", {{0, &l7}, {2, &ab}}, "04 07 00 00 00 FD 20 02 00 00 00 61 62"},
      {"leading empty slots", {{2, &l7}}, "FD FD 04 07 00 00 00"},
      {"64-bit integer", {{0, &wide}, {1, &l7}}, "FD 04 07 00 00 00"},
      {"date-time value", {{0, &now}, {1, &ab}}, "FD 20 02 00 00 00 61 62"},
      {"null value", {{0, &null}, {1, &l7}}, "FD 04 07 00 00 00"},
      {"trailing empty slots write nothing", {{0, &l7}}, "04 07 00 00 00"},
      {"last slot", {{15, &l7}}, "FD FD FD FD FD FD FD FD FD FD FD FD FD FD FD 04 07 00 00 00"},
      {"no slots", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QornLibReplySet set;
    for (const auto& [column, value] : c.slots) set.SetColumnValue(column, value);
    EXPECT_EQ(Packed(&set), Hex(Bytes(c.bytes).data(), Bytes(c.bytes).size()));
  }
}

TEST(ReplySetPackTest, ValueThatDoesNotFitKeepsLaterColumnsInPlace) {
  std::string big(600, 'x');
  FieldValue t;
  t.SetString(big.c_str());
  FieldValue l7;
  l7.SetLong(7);
  QornLibReplySet set;
  set.SetColumnValue(0, &t);
  set.SetColumnValue(1, &l7);
  ASSERT_EQ(Packed(&set), "FD 04 07 00 00 00");

  // Read back through the column walk of the packed bytes alone.
  std::vector<u8> row(set.GetData(), set.GetData() + set.GetLength());
  QornLibReplySet bytes_only;
  bytes_only.SetData(row.data(), static_cast<i32>(row.size()), true);
  FieldValue out;
  bytes_only.GetColumnValue(1, &out);
  EXPECT_EQ(out.type, kFvLong);
  EXPECT_EQ(out.GetLongRaw(), 7);
  FieldValue first;
  first.SetLong(1);
  bytes_only.GetColumnValue(0, &first);
  EXPECT_LT(first.type, 2);  // "no value" reads as null
}

TEST(ReplySetPackTest, FullBufferStillStopsAtItsEnd) {
  // 15 texts of 30 bytes (35 each, 525 in all) pass the 512-byte buffer: the last one does not fit
  // and becomes "no value" only while a byte is left.
  std::string s(30, 'y');
  FieldValue t;
  t.SetString(s.c_str());
  FieldValue l7;
  l7.SetLong(7);
  QornLibReplySet set;
  for (i32 i = 0; i < 15; ++i) set.SetColumnValue(i, &t);
  set.SetColumnValue(15, &l7);
  const u8* p = set.GetData();
  ASSERT_EQ(set.GetLength(), 14 * 35 + 1 + 5);
  EXPECT_EQ(p[14 * 35], 0xFD);
  EXPECT_EQ(p[14 * 35 + 1], 0x04);
}

}  // namespace

namespace {

// A row's column read where the walk stands: a 32-bit integer whole, cut off by the row's end (each row
// is its own heap block of exactly its bytes, so a read past the end shows), after a string, and again.
TEST(ReplySetColumnTest, IntegersReadInPlaceStayWithinTheRow) {
  struct Case {
    const char* name;
    std::vector<u8> row;
    i32 column;
    i32 type;  // of the value read; kFvLong with `value`, anything below 2 for "no value"
    i32 value;
  };
  const std::vector<Case> cases = {
      {"whole", {4, 0x78, 0x56, 0x34, 0x12}, 0, kFvLong, 0x12345678},
      {"cut after its code", {4}, 0, 0, 0},
      {"cut in its bytes", {4, 0x78, 0x56, 0x34}, 0, 0, 0},
      {"second column", {1, 9, 4, 0xFE, 0xFF, 0xFF, 0xFF}, 1, kFvLong, -2},
      {"second column cut", {1, 9, 4, 0xFE, 0xFF, 0xFF}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<u8[]> block(new u8[c.row.size()]);
    std::memcpy(block.get(), c.row.data(), c.row.size());
    QornLibReplySet set;
    set.SetData(block.get(), static_cast<i32>(c.row.size()), true);
    for (i32 pass = 0; pass < 2; ++pass) {
      FieldValue v;
      v.SetLong(77);
      if (c.column > 0) {
        FieldValue first;
        set.GetColumnValue(0, &first);
        EXPECT_EQ(first.GetLongRaw(), 9);
      }
      set.GetColumnValue(c.column, &v);
      if (c.type == kFvLong) {
        EXPECT_EQ(v.type, static_cast<u32>(kFvLong));
        EXPECT_EQ(v.GetLongRaw(), c.value);
      } else {
        EXPECT_LT(v.type, 2u);
      }
    }
  }
}

}  // namespace
