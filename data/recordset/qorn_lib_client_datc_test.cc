/*
 * Checks the column collection from both sides: records it writes are compared byte for byte with
 * records assembled by hand, and handmade records are loaded to reach markers and damage the
 * writer does not produce. DatcRecord assembles the bytes and LoadBytes feeds them in as a reply.
 * The decode counter serves as the measure of how far a read had to walk. Targets are filled with
 * a value before many reads, so that a null result can be told from an untouched one.
 */
#include "data/recordset/qorn_lib_client_datc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"

namespace lw::data {
namespace {

using foundation::FieldValue;
using records::QornLibClient;
using Bytes = std::vector<u8>;

// Lowest byte first, as the record stores its numbers: 300 is pushed as 2C 01 00 00.
void PutU32(Bytes* b, u32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}

// A "DATC" record: field 20 the name, field 9 the given value bytes, field 7 the row count.
Bytes DatcRecord(const std::string& name, const Bytes& values, u32 rows) {
  Bytes r = {'D', 'A', 'T', 'C', 0, 0, 0, 0};
  r.push_back('t');
  r.push_back(20);
  // The length of the name is a single byte, so names given here must stay within 255 characters.
  r.push_back(static_cast<u8>(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  r.push_back('s');
  r.push_back(9);
  PutU32(&r, static_cast<u32>(values.size()));
  r.insert(r.end(), values.begin(), values.end());
  r.push_back('E');
  r.push_back(7);
  PutU32(&r, rows);
  // The length word covers the whole record, header included, so it can be filled in only once all
  // fields are there.
  const u32 n = static_cast<u32>(r.size());
  std::memcpy(r.data() + 4, &n, 4);
  return r;
}

// The source is destroyed on return, so each test that loads this way also depends on Load having
// made its own copy.
void LoadBytes(QornLibClientDATC* c, const Bytes& record) {
  QornLibClient source;
  source.SetReply(record.data(), static_cast<i32>(record.size()));
  c->Load(&source);
}

std::string TextOfValue(FieldValue* v) {
  char buffer[64];
  v->ToText(buffer, sizeof buffer);
  return buffer;
}

TEST(DatcCollection, WrittenValuesReadBackAndZeroDoubleIsInteger) {
  QornLibClientDATC c;
  c.AppendLong(9);  // before BeginWrite: nothing
  c.BeginWrite("Price");
  for (i32 v : {0, 1, -1, 300}) c.AppendLong(v);
  c.AppendDouble(0.0);
  c.AppendDouble(1.0);
  c.FinishWrite(6);
  c.AppendLong(5);  // after FinishWrite: the record stays as it is

  // Three one-byte markers, five bytes for 300, one for the zero double and nine for 1.0 make 18
  // value bytes. The double zero gives the same 0x13 as the integer, which is why row 4 is
  // expected to be a long.
  const Bytes values = {0x13, 0x14, 0x15, 0x04, 0x2C, 0x01, 0x00, 0x00, 0x13, 0x10, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  const Bytes expected = DatcRecord("Price", values, 6);
  ASSERT_EQ(expected, Bytes(c.Bytes(), c.Bytes() + c.Length()));
  EXPECT_EQ(6, c.RowCount());
  EXPECT_EQ(1, c.NameIs("PRICE"));
  EXPECT_EQ(0, c.NameIs(nullptr));
  // A prefix of the name must not match.
  EXPECT_EQ(0, c.NameIs("Pric"));

  FieldValue v;
  const struct { i32 type; i32 asLong; f64 asDouble; } rows[] = {
      {foundation::kFvLong, 0, 0}, {foundation::kFvLong, 1, 0}, {foundation::kFvLong, -1, 0},
      {foundation::kFvLong, 300, 0}, {foundation::kFvLong, 0, 0}, {foundation::kFvDouble, 0, 1.0}};
  for (i32 row = 0; row < 6; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(1, c.GetValue(row, &v));
    EXPECT_EQ(static_cast<u32>(rows[row].type), v.type);
    if (rows[row].type == foundation::kFvLong) {
      EXPECT_EQ(rows[row].asLong, v.GetLong());
    } else {
      EXPECT_EQ(rows[row].asDouble, v.GetDouble());
    }
  }
  // Past the last value: null.
  v.SetLong(4);
  c.GetValue(6, &v);
  EXPECT_TRUE(v.IsNull());
}

// Each row stands for one marker form, and the row numbers in the cases follow the order of the
// bytes. The unknown marker 0x07 takes up row 13 although it yields nothing, so the value after it
// is row 14.
TEST(DatcCollection, EveryMarkerDecodes) {
  const Bytes values = {
      0x01, 0xFE,                                       // 0: u8, unsigned
      0x02, 0xFF, 0xFF,                                 // 1: u16, unsigned
      0x04, 0xFE, 0xFF, 0xFF, 0xFF,                     // 2: -2
      0x11, 0x10, 0x27, 0, 0, 0, 0, 0, 0,               // 3: money 1.0
      0x20, 3, 0, 0, 0, 'a', 'b', 'c',                  // 4: text
      0x22, 2, 'x', 'y',                                // 5: short text
      0x21,                                             // 6: null
      0x22, 0,                                          // 7: empty short text: value unchanged
      0x20, 0, 0, 0, 0,                                 // 8: empty text: value unchanged
      0xFF,                                             // 9: no value: unchanged
      0x00,                                             // 10: null
      0xFD,                                             // 11: null
      0x16, 0x21, 0x43, 0x65, 0x87,                     // 12: nibble decimal, 8 digits
      0x07,                                             // 13: unknown marker: unchanged
      0x14,                                             // 14: 1, read after the unknown marker
  };
  QornLibClientDATC c;
  LoadBytes(&c, DatcRecord("col", values, 15));
  struct Case { i32 row; const char* expect; bool null; };
  // Rows 3 and 12 are missing because they are checked by type or raw number below, not as text.
  const Case cases[] = {{0, "254", false},  {1, "65535", false}, {2, "-2", false},    {4, "abc", false},
                        {5, "xy", false},   {6, "", true},       {7, "keep", false},  {8, "keep", false},
                        {9, "keep", false}, {10, "", true},      {11, "", true},      {13, "keep", false},
                        {14, "1", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.row);
    FieldValue v;
    // The prefilled text separates the two outcomes: rows 7, 8, 9 and 13 must still show it, while
    // rows 6, 10 and 11 must turn null.
    v.SetString("keep");
    c.GetValue(k.row, &v);
    EXPECT_EQ(k.null, v.IsNull() != 0);
    if (!k.null) {
      EXPECT_EQ(k.expect, TextOfValue(&v));
    }
  }
  FieldValue money;
  // Going back from row 14 restarts the walk. The bytes 10 27 are 0x2710, or 10000 units of
  // 1/10000, so the raw number stands for 1.0.
  c.GetValue(3, &money);
  EXPECT_EQ(10000, money.GetLong64());
  FieldValue decimal;
  c.GetValue(12, &decimal);
  EXPECT_EQ(static_cast<u32>(foundation::kFvDouble), decimal.type);
}

// Counts decodes instead of timing them, so a change that brings back a walk from the start for
// each row fails here.
TEST(DatcCollection, InOrderReadsDecodeEachValueOnceAndGoingBackRestarts) {
  QornLibClientDATC c;
  c.BeginWrite("n");
  for (i32 i = 0; i < 10; ++i) c.AppendLong(100 + i);
  c.FinishWrite(10);
  FieldValue v;
  i64 before = c.DecodeCount();
  // On the second read of row 1 the cursor already stands at row 2, so only the kept start avoids
  // a restart; row 2 then continues from the cursor.
  for (i32 row : {0, 1, 1, 2}) {
    c.GetValue(row, &v);
    EXPECT_EQ(100 + row, v.GetLong());
  }
  EXPECT_EQ(4, c.DecodeCount() - before);  // the repeated row is decoded at its kept start, no walk

  QornLibClientDATC d;
  d.BeginWrite("n");
  for (i32 i = 0; i < 10; ++i) d.AppendLong(100 + i);
  d.FinishWrite(10);
  before = d.DecodeCount();
  v.SetString("caller");
  d.GetValue(5, &v);
  EXPECT_EQ(105, v.GetLong());
  EXPECT_EQ(6, d.DecodeCount() - before);  // rows 0-4 walked, then row 5
  before = d.DecodeCount();
  d.GetValue(2, &v);
  EXPECT_EQ(102, v.GetLong());
  EXPECT_EQ(3, d.DecodeCount() - before);  // restarted from the first value
  // The cursor stands at row 3 after row 2 was read, so this costs one more decode: 3 + 1 = 4.
  d.GetValue(3, &v);
  EXPECT_EQ(103, v.GetLong());
  EXPECT_EQ(4, d.DecodeCount() - before);
}

// The first three cases begin with a valid 0x14, so the damage is met at row 1, after a good value
// has been passed. A cut value must send the cursor to the end, or the leftover bytes would be
// read as markers of later rows.
TEST(DatcCollection, CutOrMissingValuesGiveNullAndStayInsideTheRecord) {
  struct Case { const char* what; Bytes values; i32 row; };
  const Case cases[] = {
      {"text length past field 9", {0x14, 0x20, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, 1},
      {"short text past field 9", {0x14, 0x22, 9, 'a'}, 1},
      {"double cut", {0x14, 0x10, 1, 2, 3}, 1},
      {"row past the values", {0x14}, 3},
      {"empty field 9", {}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    QornLibClientDATC c;
    LoadBytes(&c, DatcRecord("c", k.values, 2));
    FieldValue v;
    v.SetLong(7);
    c.GetValue(k.row, &v);
    EXPECT_TRUE(v.IsNull());
    v.SetLong(7);
    c.GetValue(k.row + 1, &v);  // exhausted from there on
    EXPECT_TRUE(v.IsNull());
  }
  // A record whose length word claims more than there is: no values, no name.
  Bytes bad = DatcRecord("c", {0x14, 0x14}, 2);
  // The record has 26 bytes, so its length word starts with 0x1A; the change makes it claim 240.
  bad[4] = 0xF0;
  QornLibClientDATC c;
  LoadBytes(&c, bad);
  FieldValue v;
  c.GetValue(0, &v);
  EXPECT_TRUE(v.IsNull());
  // The name and the row count are intact in the bytes, yet neither may be used once the record as
  // a whole is refused.
  EXPECT_EQ(0, c.NameIs("c"));
  EXPECT_EQ(0, c.RowCount());
}

// The transmit record and the reply carry different names, so the name found shows which of them
// was taken.
TEST(DatcCollection, LoadTakesReplyThenTransmitRecordAsACopy) {
  const Bytes reply = DatcRecord("fromReply", {0x14}, 1);
  QornLibClientDATC c;
  {
    QornLibClient source;
    source.StartRecord("DATC");
    source.AddText(20, "fromTx");
    source.SetReply(reply.data(), static_cast<i32>(reply.size()));
    c.Load(&source);
  }  // the source is gone: the collection reads its own copy
  EXPECT_EQ(1, c.NameIs("FROMREPLY"));
  FieldValue v;
  c.GetValue(0, &v);
  EXPECT_EQ(1, v.GetLong());

  QornLibClient txOnly;
  txOnly.StartRecord("DATC");
  txOnly.AddText(20, "fromTx");
  // Loading into a collection already in use must replace the earlier name. With no reply present,
  // the transmit record is the one left to read.
  c.Load(&txOnly);
  EXPECT_EQ(1, c.NameIs("fromtx"));
}

// Sixty characters go in and 39 come back, one less than kNameSize because of the NUL. The second
// collection reads the written bytes, which shows that the record itself holds the cut name and
// not just the writer's copy.
TEST(DatcCollection, LongNamesAreCutToWhatIsKept) {
  const std::string longName(60, 'n');
  QornLibClientDATC c;
  c.BeginWrite(longName.c_str());
  c.AppendLong(2);
  c.FinishWrite(1);
  EXPECT_EQ(std::string(39, 'n'), c.Name());
  QornLibClientDATC copy;
  LoadBytes(&copy, Bytes(c.Bytes(), c.Bytes() + c.Length()));
  EXPECT_EQ(std::string(39, 'n'), copy.Name());
}

// The collections are made with new and the test deletes none of them, so ownership rests on
// SetOwnsElements being called; a lost delete would show only under a leak checker.
TEST(DatcCollection, OwningArrayDeletesItsCollections) {
  DatcArray columns;
  columns.SetOwnsElements();
  for (const char* name : {"a", "b", "c"}) {
    auto* c = new QornLibClientDATC;
    c->BeginWrite(name);
    c->AppendLong(3);
    c->FinishWrite(1);
    columns.Add(c);
  }
  ASSERT_EQ(3, columns.GetSize());
  EXPECT_EQ(1, columns.GetAt(1)->NameIs("B"));
  columns.RemoveAll();
  EXPECT_EQ(0, columns.GetSize());
}

}  // namespace
}  // namespace lw::data
