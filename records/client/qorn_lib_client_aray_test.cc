// "ARAY" replies parsed into column definitions and reply sets, and the column walk over their rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_column_def.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;

// Two columns ("Name", "Qty"), declared count 3, a field 3 of the reply itself, three rows:
// ("abc", 7), ("", -12.3 as a nibble decimal), ("x", then the end marker "QEOF").
const char* kGolden =
    "'ARAY' 5A 00 00 00 "
    "2B 'COLD' 0F 00 00 00 74 03 04 'Name' "
    "2B 'COLD' 0E 00 00 00 74 03 03 'Qty' "
    "45 02 03 00 00 00 45 03 63 00 00 00 "
    "73 07 0A 00 00 00 22 03 'abc' 04 07 00 00 00 "
    "73 07 04 00 00 00 21 16 21 3B "
    "73 07 07 00 00 00 22 01 'x' 'QEOF'";

i32 Append(QornLibClient* c, const std::vector<u8>& bytes) {
  return c->AppendReply(bytes);
}

std::string Text(QornLibReplySet* set, i32 column) {
  char buf[64];
  set->GetColumnText(column, buf, sizeof buf);
  return buf;
}

void ExpectGoldenParsed(QornLibClient& c) {
  EXPECT_EQ(c.GetReplyKind(), 2);
  ASSERT_EQ(c.GetReplySetCount(), 3);
  EXPECT_EQ(c.GetDeclaredRowCount(), 3);
  QornLibColumnDef* col = c.GetColumnDefs();
  ASSERT_NE(col, nullptr);
  EXPECT_STREQ(col->GetName(), "Name");
  EXPECT_EQ(col->GetColumnIndex(), 0);
  ASSERT_NE(col->GetNext(), nullptr);
  EXPECT_STREQ(col->GetNext()->GetName(), "Qty");
  EXPECT_EQ(col->GetNext()->GetColumnIndex(), 1);
  EXPECT_EQ(col->GetNext()->GetNext(), nullptr);

  QornLibReplySet* r0 = c.GetReplySet(0);
  QornLibReplySet* r1 = c.GetReplySet(1);
  QornLibReplySet* r2 = c.GetReplySet(2);
  ASSERT_TRUE(r0 && r1 && r2);
  EXPECT_EQ(r0->GetFlags() & QornLibReplySet::kBorrowed, QornLibReplySet::kBorrowed);
  EXPECT_EQ(Text(r0, 0), "abc");
  EXPECT_EQ(Text(r0, 1), "7");
  EXPECT_EQ(Text(r0, 0), "abc");  // going back restarts the walk from the row's front
  FieldValue v;
  r0->GetColumnValue(1, &v);
  EXPECT_EQ(v.type, kFvLong);
  EXPECT_EQ(v.GetLongRaw(), 7);
  EXPECT_EQ(r0->SeekColumn(2), 0);

  EXPECT_EQ(Text(r1, 0), "");
  EXPECT_EQ(r1->SeekColumn(0), 1);
  r1->GetColumnValue(1, &v);
  EXPECT_DOUBLE_EQ(v.GetDoubleRaw(), -12.3);
  EXPECT_EQ(Text(r1, 1), "-12.3");

  EXPECT_EQ(Text(r2, 0), "x");
  // The end marker is no column.
  EXPECT_EQ(r2->SeekColumn(1), 0);
  char buf[8] = "junk";
  EXPECT_EQ(r2->GetColumnText(1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");

  EXPECT_EQ(c.FindReplySetByColumn("qTY"), r1);
  EXPECT_EQ(c.FindReplySetByColumn("Name"), r0);
  EXPECT_EQ(c.FindReplySetByColumn("Qt"), nullptr);
  EXPECT_EQ(c.FindReplySetByColumn("Price"), nullptr);
  EXPECT_EQ(c.GetReplySet(3), nullptr);
}

TEST(ArayReplyTest, GoldenReplyParsesIntoRowsAndColumns) {
  QornLibClient c;
  EXPECT_EQ(Append(&c, Bytes(kGolden)), 1);
  ExpectGoldenParsed(c);
  c.Clear();
  EXPECT_EQ(c.GetReplySetCount(), 0);
  EXPECT_EQ(c.GetColumnDefs(), nullptr);
}

TEST(ArayReplyTest, WritersProduceTheGoldenBytes) {
  QornLibClient w;
  w.StartRecord("ARAY");
  w.OpenSubRecord("COLD");
  w.AddCString(3, "Name");
  w.CloseSubRecord();
  w.OpenSubRecord("COLD");
  w.AddCString(3, "Qty");
  w.CloseSubRecord();
  w.AddLong(2, 3);
  w.AddLong(3, 99);
  std::vector<u8> rows[] = {Bytes("22 03 'abc' 04 07 00 00 00"), Bytes("21 16 21 3B"), Bytes("22 01 'x' 'QEOF'")};
  w.SetCompactText(0);
  for (auto& r : rows) w.AddString(7, r.data(), static_cast<i32>(r.size()));
  EXPECT_EQ(rectest::Hex(rectest::TxBytes(w)), rectest::Hex(Bytes(kGolden)));
}

TEST(ArayReplyTest, ReplyInSeveralPartsIsParsedOnceWhole) {
  std::vector<u8> all = Bytes(kGolden);
  for (size_t cut : {4u, 9u, 30u, 60u, 89u}) {
    SCOPED_TRACE(cut);
    QornLibClient c;
    Append(&c, std::vector<u8>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)));
    Append(&c, std::vector<u8>(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end()));
    ExpectGoldenParsed(c);  // two columns, not one chain per part
  }
  QornLibClient c;
  EXPECT_EQ(Append(&c, {}), 0);
}

// Rows hold first, first + 1, ...; the column's name sets where the rows start.
std::vector<u8> ArayWithRows(i32 declared, i32 rows, i32 first = 0, const char* column = "N") {
  QornLibClient w;
  w.StartRecord("ARAY");
  w.OpenSubRecord("COLD");
  w.AddCString(3, column);
  w.CloseSubRecord();
  w.AddLong(2, static_cast<u32>(declared));
  for (i32 i = 0; i < rows; ++i) {
    u8 row[5] = {4};
    const i32 value = first + i;
    std::memcpy(row + 1, &value, 4);
    w.AddString(7, row, 5);
  }
  return rectest::TxBytes(w);
}

TEST(ArayReplyTest, TableHoldsTheRowsSentWhateverTheDeclaredCount) {
  {
    QornLibClient c;
    Append(&c, ArayWithRows(1000000, 3));
    EXPECT_EQ(c.GetReplySetCount(), 3);
    EXPECT_EQ(c.GetDeclaredRowCount(), 1000000);
    EXPECT_EQ(c.GetReplySet(3), nullptr);
    EXPECT_EQ(c.GetReplySet(999999), nullptr);
  }
  {
    QornLibClient c;
    Append(&c, ArayWithRows(2, 2000));
    ASSERT_EQ(c.GetReplySetCount(), 2000);
    for (i32 i : {0, 831, 832, 1999}) {
      FieldValue v;
      c.GetReplySet(i)->GetColumnValue(0, &v);
      EXPECT_EQ(v.GetLongRaw(), i);
    }
  }
  // The last row's length claims more bytes than came (cut short by 1 or by all but its header): the
  // rows before it are the table, whichever is asked for first.
  for (size_t cut : {1u, 5u}) {
    SCOPED_TRACE(cut);
    std::vector<u8> bytes = ArayWithRows(130, 130);
    bytes.resize(bytes.size() - cut);
    QornLibClient c;
    Append(&c, bytes);
    ASSERT_EQ(c.GetReplySetCount(), 129);
    EXPECT_EQ(c.GetReplySet(129), nullptr);
    for (i32 i : {128, 127, 64, 0}) {
      FieldValue v;
      c.GetReplySet(i)->GetColumnValue(0, &v);
      EXPECT_EQ(v.GetLongRaw(), i);
    }
  }
}

i32 RowValue(QornLibReplySet* set) {
  FieldValue v;
  if (set) set->GetColumnValue(0, &v);
  return v.GetLongRaw();
}

// A row may come in any form of a field numbered 7 that carries bytes: the short and the long text, each
// with a one-byte or a four-byte number. Every row reads its own five bytes, on both sides of a span.
TEST(ArayReplyTest, RowsInEveryTextFormReadTheirBytes) {
  std::vector<u8> bytes = ArayWithRows(70, 0);
  const size_t header = bytes.size();
  const std::vector<std::vector<u8>> heads = {
      {'t', 7, 5},
      {'s', 7, 5, 0, 0, 0},
      {'t' | 0x80, 7, 0, 0, 0, 5},
      {'s' | 0x80, 7, 0, 0, 0, 5, 0, 0, 0},
  };
  for (i32 i = 0; i < 70; ++i) {
    const std::vector<u8>& head = heads[static_cast<size_t>(i) % heads.size()];
    bytes.insert(bytes.end(), head.begin(), head.end());
    u8 value[5] = {4};
    std::memcpy(value + 1, &i, 4);
    bytes.insert(bytes.end(), value, value + 5);
  }
  u32 length = 0;
  std::memcpy(&length, bytes.data() + 4, 4);
  length += static_cast<u32>(bytes.size() - header);
  std::memcpy(bytes.data() + 4, &length, 4);
  QornLibClient c;
  Append(&c, bytes);
  ASSERT_EQ(c.GetReplySetCount(), 70);
  for (i32 i : {0, 1, 2, 3, 63, 64, 65, 66, 67, 69}) {
    SCOPED_TRACE(i);
    QornLibReplySet* set = c.GetReplySet(i);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->GetLength(), 5);
    EXPECT_EQ(RowValue(set), i);
  }
}

TEST(ArayReplyTest, RowsAreMadeWhenAskedForAndKeepTheirSlot) {
  QornLibClient c;
  Append(&c, ArayWithRows(130, 130));
  ASSERT_EQ(c.GetReplySetCount(), 130);
  // Any order, on both sides of every 64th row.
  for (i32 i : {129, 0, 64, 63, 65, 128, 127, 1}) {
    SCOPED_TRACE(i);
    QornLibReplySet* set = c.GetReplySet(i);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(RowValue(set), i);
    EXPECT_EQ(c.GetReplySet(i), set) << "one set per row";
    EXPECT_TRUE(set->GetFlags() & QornLibReplySet::kBorrowed);
    EXPECT_GE(set->GetData(), c.GetRxBuffer());
    EXPECT_LE(set->GetData() + set->GetLength(), c.GetRxBuffer() + c.GetRxLength());
  }
  // A slot given away or emptied stays so; the rows around it stay rows.
  auto* own = new QornLibReplySet;
  c.SetReplySet(64, own);
  EXPECT_EQ(c.GetReplySet(64), own);
  c.SetReplySet(65, nullptr);
  EXPECT_EQ(c.GetReplySet(65), nullptr);
  EXPECT_EQ(RowValue(c.GetReplySet(66)), 66);
  c.SetReplySet(64, new QornLibReplySet);  // the set given before is deleted
  EXPECT_NE(c.GetReplySet(64), nullptr);
  c.SetReplySet(140, new QornLibReplySet);
  EXPECT_EQ(c.GetReplySetCount(), 141);
  EXPECT_EQ(c.GetReplySet(135), nullptr);
  c.Clear();
  EXPECT_EQ(c.GetReplySetCount(), 0);
  EXPECT_EQ(c.GetReplySet(0), nullptr);

  // Slots given or emptied before any row of theirs was read keep that when their rows are made.
  QornLibClient d;
  Append(&d, ArayWithRows(130, 130));
  auto* early = new QornLibReplySet;
  d.SetReplySet(70, early);
  d.SetReplySet(71, nullptr);
  EXPECT_EQ(RowValue(d.GetReplySet(72)), 72);
  EXPECT_EQ(d.GetReplySet(70), early);
  EXPECT_EQ(d.GetReplySet(71), nullptr);
  EXPECT_EQ(RowValue(d.GetReplySet(69)), 69);
}

TEST(ArayReplyTest, AReplyShowsOnlyItsOwnRowsAfterALargerOne) {
  // The client keeps its block of row sets from reply to reply: a smaller reply after a larger one (its
  // rows elsewhere in the buffer) must not answer with the sets the larger one left, nor with what was
  // set on them; a larger reply after that grows the block.
  QornLibClient c;
  Append(&c, ArayWithRows(300, 300));
  for (i32 i = 0; i < 300; ++i) ASSERT_EQ(RowValue(c.GetReplySet(i)), i);
  FieldValue pending;
  pending.SetLong(-5);
  c.GetReplySet(5)->SetColumnValue(0, &pending);
  ASSERT_EQ(RowValue(c.GetReplySet(5)), -5);
  c.SetReplySet(70, new QornLibReplySet);
  c.SetReplySet(71, nullptr);

  for (i32 round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    c.Clear();
    Append(&c, ArayWithRows(100, 100, 1000, round == 0 ? "Name" : "Quantity"));
    ASSERT_EQ(c.GetReplySetCount(), 100);
    for (i32 i : {99, 5, 0, 64, 70, 71, 63}) EXPECT_EQ(RowValue(c.GetReplySet(i)), 1000 + i);
    for (i32 i : {100, 150, 299}) EXPECT_EQ(c.GetReplySet(i), nullptr);
    QornLibReplySet* set = c.GetReplySet(5);
    EXPECT_TRUE(set->GetFlags() & QornLibReplySet::kBorrowed);
    EXPECT_EQ(set->GetValueSlot(0), nullptr);
    EXPECT_GE(set->GetData(), c.GetRxBuffer());
    EXPECT_LE(set->GetData() + set->GetLength(), c.GetRxBuffer() + c.GetRxLength());
  }

  c.Clear();
  Append(&c, ArayWithRows(500, 500, 7));
  ASSERT_EQ(c.GetReplySetCount(), 500);
  for (i32 i : {499, 0, 300, 299}) EXPECT_EQ(RowValue(c.GetReplySet(i)), 7 + i);
}

TEST(ArayReplyTest, RowsFollowTheReplyWhenItGrows) {
  // Rows taken from the first part point into a buffer that the second part replaces: the parse made on
  // the whole reply is what the table answers with (under the sanitizer a stale row would be caught).
  std::vector<u8> all = ArayWithRows(300, 300);
  const size_t cut = all.size() / 2;
  QornLibClient c;
  Append(&c, std::vector<u8>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)));
  const i32 early = c.GetReplySetCount();
  ASSERT_GT(early, 100);
  EXPECT_EQ(RowValue(c.GetReplySet(100)), 100);
  Append(&c, std::vector<u8>(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end()));
  ASSERT_EQ(c.GetReplySetCount(), 300);
  for (i32 i : {0, 100, early - 1, 299}) EXPECT_EQ(RowValue(c.GetReplySet(i)), i);
}

TEST(ArayReplyTest, ReplyReceivedInPlaceKeepsItsPiecesThroughGrowth) {
  // A reader fills the room piece by piece, each piece asking for room for everything written so far:
  // the bytes written before a growth move with the buffer, and only the commit makes them the reply
  // (after a first part already received, as a multi-part reply has).
  std::vector<u8> all = ArayWithRows(300, 300);
  const size_t first = 20;
  QornLibClient c;
  Append(&c, std::vector<u8>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(first)));
  const i32 total = static_cast<i32>(all.size() - first);
  i32 written = 0;
  for (i32 piece = 3; written < total; piece *= 4) {
    const i32 want = std::min<i32>(piece, total - written);
    u8* room = c.ReplyRoom(written + want, written);
    ASSERT_NE(room, nullptr);
    std::memcpy(room + written, all.data() + first + written, static_cast<size_t>(want));
    written += want;
    EXPECT_EQ(c.GetReplySetCount(), 0) << "nothing counts before the commit";
  }
  EXPECT_EQ(c.CommitReply(INT32_MAX), 0) << "more than the buffer holds";
  EXPECT_EQ(c.CommitReply(written), 1);
  ASSERT_EQ(c.GetReplySetCount(), 300);
  for (i32 i : {0, 150, 299}) EXPECT_EQ(RowValue(c.GetReplySet(i)), i);

  QornLibClient bad;
  EXPECT_EQ(bad.ReplyRoom(0), nullptr);
  EXPECT_EQ(bad.ReplyRoom(8, 9), nullptr) << "more written than asked for";
  EXPECT_EQ(bad.CommitReply(8), 0) << "no room was given";
}

TEST(ArayReplyTest, ValueSlotsAnswerBeforeTheBytes) {
  QornLibReplySet set;
  FieldValue a;
  a.SetLong(7);
  FieldValue t;
  t.SetString("ab");
  set.SetColumnValue(0, &a);
  set.SetColumnValue(2, &t);
  set.SetColumnValue(16, &a);  // no such slot
  EXPECT_EQ(set.GetValueSlot(16), nullptr);
  EXPECT_EQ(set.SeekColumn(0), 1);
  EXPECT_EQ(Text(&set, 2), "ab");
  FieldValue out;
  set.GetColumnValue(0, &out);
  EXPECT_EQ(out.GetLongRaw(), 7);
  // Answering from the slots only: column 18 is slot 2.
  set.SetFlags(set.GetFlags() | QornLibReplySet::kSlotsOnly);
  EXPECT_EQ(set.SeekColumn(18), 1);
  EXPECT_EQ(set.SeekColumn(17), 0);
  EXPECT_EQ(Text(&set, 18), "ab");
}

}  // namespace
