// Embedded records: the bytes each writer appends, and the lookups of fields by number.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;
using rectest::Hex;

// "DATS" with field 1 = 5: 14 bytes.
void MakeDats(QornLibClient* c, const char* tag = "DATS", u32 value = 5) {
  // A second call on the same client puts another record after the first instead of replacing it,
  // which the multi-record test relies on.
  c->StartRecord(tag);
  c->AddLong(1, value);
}

// Drops the outer record's 8-byte header, so the expected strings show just what the embed call
// wrote. The client must already hold a started record, or the range would begin past its end.
std::string Appended(QornLibClient& c) {
  std::vector<u8> b = rectest::TxBytes(c);
  return Hex(std::vector<u8>(b.begin() + 8, b.end()));
}

TEST(EmbedTest, WritersAppendGoldenBytes) {
  // '+' (2B), then the whole record: tag, length 0E = 14 in little-endian order, and field 'E'
  // number 1 with value 5. That is 1 + 14 = 15 bytes.
  const std::string dats = "2B 44 41 54 53 0E 00 00 00 45 01 05 00 00 00";
  {
    QornLibClient other;
    MakeDats(&other);
    QornLibClient c;
    c.StartRecord("WRAP");
    c.EmbedRecord(&other);
    EXPECT_EQ(Appended(c), dats);
    EXPECT_EQ(c.GetTxLength(), 23);
    // The embed must also refresh the outer length word at offset 4: 8 header bytes + 15 embedded
    // = 23.
    EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 4), 23u);
  }
  {
    QornLibClient other;
    MakeDats(&other, "WORK");
    QornLibClient c;
    c.StartRecord("WRAP");
    // The source is tagged "WORK", yet the bytes expected are the same as above, because the tag
    // is replaced in the copy.
    c.EmbedRecordAsDats(&other);
    EXPECT_EQ(Appended(c), dats);
    EXPECT_EQ(other.GetTxBuffer()[0], 'W');  // the source keeps its tag
    QornLibClient d;
    d.StartRecord("WRAP");
    d.EmbedRecordRetagged(&other, "AB");  // a short tag is padded, never read past its end
    EXPECT_EQ(Appended(d), "2B 41 42 00 00 0E 00 00 00 45 01 05 00 00 00");
  }
  {
    QornLibClient other;
    MakeDats(&other);
    QornLibClient c;
    c.StartRecord("WRAP");
    c.EmbedRecordWithId(7, &other);
    // '!' carries its own 4-byte number and drops the source's tag. The length word 0E counts the
    // number and itself besides the 6 field bytes: 4 + 4 + 6 = 14.
    EXPECT_EQ(Appended(c), "21 07 00 00 00 0E 00 00 00 45 01 05 00 00 00");
    const u8* p = c.GetTxBuffer() + 8;
    u32 id = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    // The step reports 14 - 8 = 6 data bytes and must leave p exactly on the write position, or a
    // walk over several fields would lose its place.
    QornLibClient::NextField(&p, c.GetTxWritePos(), &id, &data, &len, &type);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(type, '!');
    EXPECT_EQ(p, c.GetTxWritePos());
  }
}

TEST(EmbedTest, EachRecordAndTheReplyGetTheirOwnField) {
  QornLibClient other;
  MakeDats(&other, "AAAA", 1);
  MakeDats(&other, "BBBB", 2);
  // The reply is copied after the transmit records, so the expected order is AAAA, BBBB, REPL.
  std::vector<u8> reply = Bytes("'REPL' 0E 00 00 00 45 01 03 00 00 00");
  other.SetReply(reply.data(), static_cast<i32>(reply.size()));
  QornLibClient c;
  c.StartRecord("WRAP");
  c.EmbedRecord(&other);
  EXPECT_EQ(Appended(c),
            "2B 41 41 41 41 0E 00 00 00 45 01 01 00 00 00 "
            "2B 42 42 42 42 0E 00 00 00 45 01 02 00 00 00 "
            "2B 52 45 50 4C 0E 00 00 00 45 01 03 00 00 00");
  // '!' holds one record: the first.
  QornLibClient d;
  d.StartRecord("WRAP");
  d.EmbedRecordWithId(300, &other);
  EXPECT_EQ(Appended(d), "21 2C 01 00 00 0E 00 00 00 45 01 01 00 00 00");
}

TEST(EmbedTest, ReplySetZeroIsEmbeddedOnlyWhenItIsARecord) {
  QornLibClient row;
  // Read as a record, these nine bytes would have 61022200 hex as their length word. Neither embed
  // call may write anything for them, not even an empty field, so c stays at its 8-byte header.
  std::vector<u8> compactRow = Bytes("04 07 00 00 00 22 02 'ab'");
  auto* set = new QornLibReplySet();
  set->SetData(compactRow.data(), static_cast<i32>(compactRow.size()), true);
  row.SetReplySet(0, set);
  QornLibClient c;
  c.StartRecord("WRAP");
  c.EmbedRecord(&row);
  c.EmbedRecordWithId(4, &row);
  EXPECT_EQ(c.GetTxLength(), 8);

  QornLibClient rec;
  std::vector<u8> record = Bytes("'DATS' 0E 00 00 00 45 01 05 00 00 00");
  auto* set2 = new QornLibReplySet();
  set2->SetData(record.data(), static_cast<i32>(record.size()), true);
  rec.SetReplySet(0, set2);
  c.EmbedRecord(&rec);
  EXPECT_EQ(Appended(c), "2B 44 41 54 53 0E 00 00 00 45 01 05 00 00 00");
  c.EmbedBytesWithId(9, record.data(), 4);  // too short to be a record
  c.EmbedRecordBytes(record.data(), 0);
  EXPECT_EQ(c.GetTxLength(), 23);
}

TEST(EmbedTest, FieldValueByOccurrenceInReplyOrTransmitRecord) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(5, 100);
  FieldValue v;
  // No reply: the transmit record.
  EXPECT_EQ(c.GetFieldValue(5, &v, 0), 1);
  EXPECT_EQ(v.GetLongRaw(), 100);
  // A reply of only its header still leaves the transmit record in charge.
  std::vector<u8> header = Bytes("'REPL' 08 00 00 00");
  c.SetReply(header.data(), 8);
  EXPECT_EQ(c.GetFieldValue(5, &v, 0), 1);
  EXPECT_EQ(v.GetLongRaw(), 100);

  // 19 hex = 25 bytes: header 8, field 5 = 1 (6), text field 6 (5), field 5 = 2 (6). The text in
  // between shows that occurrences count matches, not positions.
  std::vector<u8> reply = Bytes("'REPL' 19 00 00 00 45 05 01 00 00 00 74 06 02 'hi' 45 05 02 00 00 00");
  c.SetReply(reply.data(), static_cast<i32>(reply.size()));
  struct {
    i32 occurrence;
    i32 found;
    i32 value;
  } rows[] = {{0, 1, 1}, {-3, 1, 1}, {1, 1, 2}, {2, 0, 2}};
  // The rows share v, so their order matters: the last one finds nothing and still sees the 2 left
  // by the row before it.
  for (auto& r : rows) {
    SCOPED_TRACE(r.occurrence);
    EXPECT_EQ(c.GetFieldValue(5, &v, r.occurrence), r.found);
    EXPECT_EQ(v.GetLongRaw(), r.value);  // not found leaves the value as it was
  }
  // Unlike GetFieldValue, this call unsets the value even though field 9 is absent.
  EXPECT_EQ(c.ResetAndGetFieldValue(9, &v, 0), 0);
  EXPECT_EQ(v.type, kFvUnset);
  EXPECT_EQ(c.GetFieldValue(6, &v, 0), 1);
  EXPECT_STREQ(v.CStr(), "hi");

  // The transmit-only lookup ignores the reply.
  EXPECT_EQ(c.GetTxFieldValue(6, &v), 0);
  EXPECT_EQ(v.type, kFvUnset);
  EXPECT_EQ(c.GetTxFieldValue(5, &v), 1);
  EXPECT_EQ(v.GetLongRaw(), 100);
}

TEST(EmbedTest, FieldInTaggedRecordsAtAnyDepth) {
  // An "ARAY" with field 3 = 99 of its own and two "COLD" records with field 3 = names; the second
  // "COLD" nests a "DEEP" record with field 3 = 7.
  QornLibClient w;
  w.StartRecord("ARAY");
  w.AddLong(3, 99);
  w.OpenSubRecord("COLD");
  w.AddCString(3, "Name");
  w.CloseSubRecord();
  QornLibClient deep;
  deep.StartRecord("DEEP");
  deep.AddLong(3, 7);
  QornLibClient cold;
  cold.StartRecord("COLD");
  cold.AddCString(3, "Qty");
  // This puts a further field 3 inside the second "COLD". Asking "COLD" for occurrence 1 must
  // still fail, so a nested record's field does not count as the outer record's own.
  cold.EmbedRecord(&deep);
  w.EmbedRecord(&cold);
  std::vector<u8> bytes = rectest::TxBytes(w);

  QornLibClient c;
  c.SetReply(bytes.data(), static_cast<i32>(bytes.size()));
  FieldValue v;
  EXPECT_EQ(c.GetFieldValueInTaggedRecord("COLD", 3, &v, 0), 1);
  EXPECT_STREQ(v.CStr(), "Name");
  EXPECT_EQ(c.GetFieldValueInTaggedRecord("ARAY", 3, &v, 0), 1);
  EXPECT_EQ(v.GetLongRaw(), 99);
  EXPECT_EQ(c.GetFieldValueInTaggedRecord("DEEP", 3, &v, 0), 1);
  EXPECT_EQ(v.GetLongRaw(), 7);
  // Each record counts its own occurrences: the second "COLD" is asked for its second field 3.
  EXPECT_EQ(c.GetFieldValueInTaggedRecord("COLD", 3, &v, 1), 0);
  EXPECT_EQ(c.GetFieldValueInTaggedRecord("NONE", 3, &v, 0), 0);
}

TEST(EmbedTest, FindAllTxFieldsSkipsJunkRecords) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(9, 1);
  c.StartRecord("JUNK");
  c.AddLong(9, 2);
  c.StartRecord("DATS");
  c.AddLong(9, 3);
  FieldValue v;
  // The count proves that "JUNK" is passed over: with it the result would be 3, while the last
  // value is 3 either way.
  EXPECT_EQ(c.FindAllTxFields(9, &v), 2);
  EXPECT_EQ(v.GetLongRaw(), 3);
  v.SetLong(-1);
  EXPECT_EQ(c.FindAllTxFields(8, &v), 0);
  EXPECT_EQ(v.GetLongRaw(), -1);
}

}  // namespace
