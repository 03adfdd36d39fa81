// Getters by field number: which record is read, occurrences, absent fields, conversions and limits.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime_types.h"
#include "foundation/values/rdecimal.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;

void SetReply(QornLibClient* c, const std::vector<u8>& b) { c->SetReply(b.data(), static_cast<i32>(b.size())); }

TEST(GettersTest, ReplyWithFieldsElseTransmitRecord) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(5, 11);
  i32 out = 0;
  EXPECT_EQ(c.GetLong(5, &out, 0), 1);
  EXPECT_EQ(out, 11);
  // A reply of 8 bytes is a bare header with no fields, so the transmit record is still the one
  // read.
  SetReply(&c, Bytes("'REPL' 08 00 00 00"));
  EXPECT_EQ(c.GetLong(5, &out, 0), 1);
  EXPECT_EQ(out, 11);
  // 16 hex is 22, which can't be confused with the 11 in the transmit record.
  SetReply(&c, Bytes("'REPL' 0E 00 00 00 45 05 16 00 00 00"));
  EXPECT_EQ(c.GetLong(5, &out, 0), 1);
  EXPECT_EQ(out, 22);
  // Fields of the transmit record only: nothing for the reply's own number.
  EXPECT_EQ(c.HasField(5), 1u);
  // Clear has to empty both sides: a leftover reply would give 22 and a leftover transmit record
  // 11.
  c.Clear();
  out = -7;
  EXPECT_EQ(c.GetLong(5, &out, 0), 0);
  EXPECT_EQ(out, -7);
}

TEST(GettersTest, NumbersByOccurrence) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(5, 1);
  c.AddLong(5, 2);
  c.AddLong(5, 3);
  // The low word comes first, then the high word: FFFFFFFF with high word 1 reads back as
  // 1FFFFFFFF hex.
  c.AddInt64(6, 0xFFFFFFFFu, 1);
  c.AddDouble(7, 2.25);
  c.AddByte(8, 0xAB);
  c.AddCString(9, "Z");
  c.AddLong(10, 300);
  i32 out = 0;
  // INT32_MAX asks for every occurrence: the result is the count of three, and out holds the last
  // value, which is also 3.
  EXPECT_EQ(c.GetLong(5, &out, 0x7FFFFFFF), 3);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(c.GetLong(5, &out, 1), 1);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(c.GetLong(5, &out, -1), 1);
  EXPECT_EQ(out, 1);
  out = 42;
  // Occurrences start at 0, so 3 asks for a fourth field 5. Neither this miss nor the next, which
  // counts zero matches, may disturb the 42.
  EXPECT_EQ(c.GetLong(5, &out, 3), 0);
  EXPECT_EQ(c.GetLong(99, &out, 0x7FFFFFFF), 0);
  EXPECT_EQ(out, 42);

  i64 big = 0;
  EXPECT_EQ(c.GetInt64(6, &big, 0), 1);
  EXPECT_EQ(big, 0x1FFFFFFFFll);
  f64 d = 0;
  EXPECT_EQ(c.GetDouble(7, &d, 0), 1);
  EXPECT_EQ(d, 2.25);
  d = 9;
  EXPECT_EQ(c.GetDouble(70, &d, 0), 0);
  EXPECT_EQ(d, 9);
  u8 b = 0;
  EXPECT_EQ(c.GetByte(8, &b), 1);
  EXPECT_EQ(b, 0xAB);
  // A single character is returned as its code and not parsed as a number.
  EXPECT_EQ(c.GetByte(9, &b), 1);
  EXPECT_EQ(b, 'Z');
  EXPECT_EQ(c.GetByte(10, &b), 1);
  EXPECT_EQ(b, 300 & 0xFF);
}

TEST(GettersTest, EveryFieldKindPresentAndAbsent) {
  QornLibClient other;
  other.StartRecord("SUBR");
  other.AddLong(1, 1);
  std::vector<u8> body = rectest::TxBytes(other);
  SystemTime st;
  st.year = 2024;
  st.month = 3;
  st.day = 5;
  st.hour = 10;
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddNull(1);
  c.AddByte(2, 7);
  c.AddLong(3, 42);
  c.AddLongPair(4, 15000, 0);
  c.AddInt64(5, 9, 0);
  c.AddDouble(6, 2.5);
  c.AddCString(7, "31");
  // AddField allows a 't' field up to 127 bytes; this text is longer. Both it and the short one
  // above are expected to report type 's'.
  c.AddCString(8, std::string(200, '9').c_str());
  c.AddDecimalText(9, "-12.5");
  c.AddDateTime(10, &st);
  c.AddTime(11, &st);
  // The 14 bytes of body include an 8-byte header that '!' does not keep, hence the expected
  // length of 6. The '+' field below keeps the whole record and reports 14.
  c.EmbedBytesWithId(12, body.data(), static_cast<i32>(body.size()));
  c.EmbedRecord(&other);
  // A number above 255 needs the wide form with a 4-byte number, yet the type must read back as
  // plain 'E'.
  c.AddLong(300, 77);
  struct {
    u32 id;
    u8 type;
    i32 length;
    i32 asLong;  // INT32_MIN: conversion not checked here
  } rows[] = {
      {1, 'A', 0, 0},      {2, 'B', 1, 7},          {3, 'E', 4, 42},           {4, 'I', 8, INT32_MIN},
      {5, 'e', 8, 9},      {6, 'i', 8, INT32_MIN},  {7, 's', 2, 31},           {8, 's', 200, INT32_MIN},
      {9, '#', 4, INT32_MIN}, {10, '.', 4, INT32_MIN}, {11, 'y', 15, INT32_MIN}, {12, '!', 6, INT32_MIN},
      {wire::kIdEmbedded, '+', 14, INT32_MIN}, {300, 'E', 4, 77},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.id);
    i32 length = -1;
    u8 type = 0;
    // The null field in the first row has length 0 but must still give a non-null pointer, as null
    // is how absence is reported.
    ASSERT_NE(c.GetFieldData(r.id, &length, &type, 0), nullptr);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(length, r.length);
    i32 v = INT32_MIN;
    // Conversion must report success for every kind, even records and dates, where the resulting
    // number isn't compared.
    EXPECT_EQ(c.GetLong(r.id, &v, 0), 1);
    if (r.asLong != INT32_MIN) {
      EXPECT_EQ(v, r.asLong);
    }
    char text[256];
    EXPECT_EQ(c.GetText(r.id, text, sizeof text, 1), 1);
    FieldValue fv;
    EXPECT_EQ(c.GetFieldValue(r.id, &fv, 0), 1);
    // Absent: the second occurrence of each.
    i32 keep = -5;
    EXPECT_EQ(c.GetLong(r.id, &keep, 1), 0);
    EXPECT_EQ(keep, -5);
    EXPECT_EQ(c.GetFieldData(r.id, &length, &type, 1), nullptr);
    EXPECT_EQ(length, 0);
    // Adding 1000 gives numbers that the record lacks. For kIdEmbedded, which is -1, the unsigned
    // sum wraps round to 999, also absent.
    EXPECT_EQ(c.GetBytes(r.id + 1000, 0, reinterpret_cast<u8*>(text), 4, nullptr), -1);
  }
  char text[64];
  EXPECT_EQ(c.GetText(3, text, sizeof text, 1), 1);
  EXPECT_STREQ(text, "42");
  EXPECT_EQ(c.GetText(3, text, sizeof text, 0), 1);  // unconverted: the value's own bytes
  // 42 is 2A hex, stored as four little-endian bytes. A string comparison would stop at the first
  // zero, so the raw bytes are compared.
  EXPECT_EQ(std::memcmp(text, "\x2A\0\0\0", 4), 0);
  EXPECT_EQ(c.GetText(7, text, sizeof text, 1), 1);
  EXPECT_STREQ(text, "31");
  i64 big = 0;
  EXPECT_EQ(c.GetInt64(5, &big, 0), 1);
  EXPECT_EQ(big, 9);
  f64 d = 0;
  EXPECT_EQ(c.GetDouble(6, &d, 0), 1);
  EXPECT_EQ(d, 2.5);
}

TEST(GettersTest, GetLongsReadsTheTransmitRecordOnce) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(5, 1);
  c.AddLong(300, 2);
  c.AddLong(5, 3);
  c.AddLong(1000, 4);  // outside the range of the ids asked for
  // The reply's field 5 is 63 hex = 99, a value that would show up in a if GetLongs read the
  // reply.
  SetReply(&c, Bytes("'REPL' 0E 00 00 00 45 05 63 00 00 00"));
  i32 a = -1, b = -1, none = -1;
  const u32 ids[] = {5, 300, 200};
  i32* outs[] = {&a, &b, &none};
  c.GetLongs(3, ids, outs);
  EXPECT_EQ(a, 3);  // the last occurrence wins; the reply is not read
  EXPECT_EQ(b, 2);
  // 200 lies between the lowest and highest id asked for, so this checks a miss that the range
  // test alone doesn't filter out.
  EXPECT_EQ(none, -1);
  // With no ids the call must return before it reads ids[0].
  c.GetLongs(0, ids, outs);
}

TEST(GettersTest, TextAndBytesRespectTheBufferSize) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddCString(1, "0123456789");
  c.AddLong(2, 42);
  char buf[16];
  // The '#' fill makes any write beyond the size passed in visible.
  std::memset(buf, '#', sizeof buf);
  // Size 1 has room for the terminator alone. The clearing of four bytes at the start of GetText
  // must not apply to a buffer this small.
  EXPECT_EQ(c.GetText(1, buf, 1, 0), 1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], '#');
  EXPECT_EQ(c.GetText(1, buf, 4, 0), 1);
  EXPECT_STREQ(buf, "012");
  EXPECT_EQ(buf[4], '#');
  EXPECT_EQ(c.GetText(2, buf, sizeof buf, 1), 1);
  EXPECT_STREQ(buf, "42");
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(c.GetText(3, buf, sizeof buf, 1), 0);
  // On a miss the first four bytes are zeroed, not just the first, because the buffer holds at
  // least 4.
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  EXPECT_EQ(c.GetText(1, buf, 0, 0), 0);
  EXPECT_EQ(c.GetTextN(1, 0, buf, 6, 0), 1);
  EXPECT_STREQ(buf, "01234");

  u8 bytes[16];
  u8 type = 0;
  // All 4 places are filled with data; unlike the text getters, GetBytes reserves none for a
  // terminator.
  EXPECT_EQ(c.GetBytes(1, 0, bytes, 4, &type), 4);
  EXPECT_EQ(std::memcmp(bytes, "0123", 4), 0);
  EXPECT_EQ(type, 's');
  EXPECT_EQ(c.GetBytes(3, 0, bytes, 4, nullptr), -1);
  EXPECT_EQ(c.GetBytes(2, 0, bytes, sizeof bytes, nullptr), 4);

  i32 len = -1;
  EXPECT_EQ(c.GetFieldData(7, &len, &type, 0), nullptr);
  EXPECT_EQ(len, 0);
  // Adds a second field 2 with 6 bytes, so the length of 4 below shows that the first one was
  // taken.
  c.AddCString(2, "second");
  RString s;
  EXPECT_EQ(c.GetField2Text(0, &s, 0, 0), 1);
  EXPECT_EQ(s.GetLength(), 4);  // the first field 2 is the long's 4 bytes
}

TEST(GettersTest, Decimal64KeepsTheDigitsOfDecimalAndTextFields) {
  QornLibClient c;
  c.StartRecord("DATS");
  // These 23 digits are more than a double can hold, so a detour through one would change the
  // value.
  c.AddDecimalText(1, "12345678901234.123456789");
  // Written with six decimals this would collapse to zero, which is why text fields are parsed
  // from their own characters.
  c.AddCString(2, "-0.000000123");
  c.AddDouble(3, 1.5);
  struct {
    u32 id;
    const char* text;
  } rows[] = {{1, "12345678901234.123456789"}, {2, "-0.000000123"}, {3, "1.5"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.id);
    RDecimal64 d;
    EXPECT_EQ(c.GetDecimal64(r.id, &d, 0), 1);
    EXPECT_EQ(d.ToDouble(), RDecimal64(r.text).ToDouble());
    // The subtraction finds differences in the last digits that the comparison of doubles above
    // would round away.
    EXPECT_TRUE(d.Subtract(RDecimal64(r.text)).IsZero()) << d.ToString();
  }
  RDecimal64 keep(7.0);
  EXPECT_EQ(c.GetDecimal64(4, &keep, 0), 0);
  EXPECT_EQ(keep.ToDouble(), 7.0);
}

TEST(GettersTest, TagsAndRecordCounts) {
  QornLibClient c;
  EXPECT_EQ(c.HasTag("DATS"), 0u);
  EXPECT_EQ(c.ReplyHasTag("REPL"), 0u);
  c.StartRecord("DATS");
  EXPECT_EQ(c.HasTag("DATS"), 1u);
  // "DAT" matches the first three characters, but all four bytes of the tag have to agree.
  EXPECT_EQ(c.HasTag("DAT"), 0u);
  SetReply(&c, Bytes("'REPL' 08 00 00 00"));
  EXPECT_EQ(c.ReplyHasTag("REPL"), 1u);
  EXPECT_EQ(c.ReplyHasTag("DATS"), 0u);

  // The second record's length 0A = 10 covers its header and the two 2D bytes. The 5 bytes left
  // over are too few for a header, so the walk stops there without calling them bad.
  std::vector<u8> two = Bytes("'AAAA' 08 00 00 00 'BBBB' 0A 00 00 00 2D 2D 01 02 03 04 05");
  i32 bad = -1;
  EXPECT_EQ(QornLibClient::CountRecords(two.data(), static_cast<i32>(two.size()), &bad), 2);
  EXPECT_EQ(bad, 0);
  std::vector<u8> four = Bytes("'AAAA' 04 00 00 00");
  EXPECT_EQ(QornLibClient::CountRecords(four.data(), 8, &bad), 0);
  EXPECT_EQ(bad, 1);
  // The second record claims 16 bytes where 8 remain, so it isn't counted, yet bad stays 0: that
  // flag is for lengths below 8.
  std::vector<u8> past = Bytes("'AAAA' 08 00 00 00 'BBBB' 10 00 00 00");
  EXPECT_EQ(QornLibClient::CountRecords(past.data(), static_cast<i32>(past.size()), &bad), 1);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(QornLibClient::CountRecords(nullptr, 10, &bad), 0);
}

TEST(GettersTest, NumberedSubRecordsAndPaths) {
  QornLibClient inner;
  inner.StartRecord("XXXX");
  inner.AddLong(34, 77);
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(3, 5);
  c.EmbedRecordWithId(12, &inner);
  QornLibClient plus;
  plus.StartRecord("PLUS");
  plus.AddLong(34, 88);
  c.EmbedRecord(&plus);
  c.AddLong(40, 1);

  QornLibClient work;
  EXPECT_EQ(c.GetNumberedSubRecord(12, 0, &work), 1u);
  // The '!' field kept no tag, so the 6 field bytes come back under a new header tagged "WORK"
  // with length 6 + 8 = 14. Field 34 is 22 hex and 77 is 4D hex.
  EXPECT_EQ(rectest::Hex(rectest::TxBytes(work)), "57 4F 52 4B 0E 00 00 00 45 22 4D 00 00 00");
  EXPECT_EQ(c.GetNumberedSubRecord(13, 0, &work), 0u);

  QornLibClient rec;
  EXPECT_EQ(c.GetFieldAsRecord(wire::kIdEmbedded, &rec, 0, 0), 1u);
  // A '+' field holds the complete record, so this one comes back unchanged, with its own tag.
  EXPECT_EQ(rectest::TxBytes(rec), rectest::TxBytes(plus));
  EXPECT_EQ(c.GetFieldAsRecord(12, &rec, 1, 0), 0u);  // a '!' body of 6 bytes holds no record
  // The failed call empties the target, which held "PLUS" until then.
  EXPECT_EQ(rec.GetTxLength(), 0);

  struct {
    const char* path;
    u32 result;
    i32 value;  // 0: stays null
    // How many characters of the path were consumed. "f12.f34" is read to its end at 7, "f99.f1"
    // stops at 4 just after the dot because field 99 is absent, and "f3x" and "f3!rest" both stop
    // at 2.
    size_t stop;
  } rows[] = {
      {"f12.f34", 1, 77, 7},
      {"F3", 1, 5, 2},
      {"f3x", 0, 0, 2},
      {"f99.f1", 1, 0, 4},
      {"f3!rest", 1, 5, 2},
      {"", 1, 0, 0},
      // A '+' record (number -1) is entered at its fields, not at its header.
      {"f4294967295.f34", 1, 88, 15},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.path);
    FieldValue v;
    // Starting from a non-null value shows that a path without a value sets the result to null
    // instead of leaving it alone.
    v.SetLong(-1);
    const char* p = r.path;
    // A result of 1 doesn't mean that a value was found: the absent field 99 and the empty path
    // both return 1 with a null value, while "f3x" returns 0.
    EXPECT_EQ(c.GetValueByPath(&p, &v), r.result);
    EXPECT_EQ(static_cast<size_t>(p - r.path), r.stop);
    if (r.value) {
      EXPECT_EQ(v.GetLongRaw(), r.value);
    } else {
      EXPECT_EQ(v.type, kFvNull);
    }
  }
}

}  // namespace
