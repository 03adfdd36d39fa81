// Composite letters written from values: decimal limits, date clamping, the "now" writers on a fixed
// clock, the value-driven writer and date conversion of a caller's value.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "platform/testing/fake_clock.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;
using rectest::Hex;

// The one field a client's record holds, decoded.
struct Decoded {
  u32 id = 0;
  u8 type = 0;
  const u8* data = nullptr;
  i32 length = 0;
};

// Expects a single NextField to run from the first field, 8 bytes in, exactly to the write
// position, so a second field or stray bytes fail the test. Keep the client alive and unchanged
// while the returned data pointer is in use.
Decoded OnlyField(const QornLibClient& c) {
  Decoded d;
  const u8* p = c.GetTxBuffer() + 8;
  const u8* end = c.GetTxWritePos();
  QornLibClient::NextField(&p, end, &d.id, &d.data, &d.length, &d.type);
  EXPECT_EQ(p, end);
  return d;
}

// The letter shows which form was picked: '#' for a decimal, 'i' for an 8-byte double.
// AddScaledDecimal divides its number by the scale, so -123456 with 100000 reads back as -1.23456,
// while a scale of 0 leaves 7 as it is. INT32_MIN with -1 must give 2147483648, one more than an
// i32 holds.
TEST(DecimalFields, OutOfRangeValuesTravelAsDoubles) {
  struct Row {
    const char* name;
    std::function<void(QornLibClient&)> write;
    u8 type;
    f64 value;
  } rows[] = {
      {"1e30 fits 31 integer digits", [](QornLibClient& c) { c.AddDecimal(5, 1e30); }, '#', 1e30},
      {"1e40", [](QornLibClient& c) { c.AddDecimal(5, 1e40); }, 'i', 1e40},
      {"70 digits", [](QornLibClient& c) { c.AddDecimalText(5, std::string(70, '7').c_str()); }, 'i',
       7.777777777777778e69},
      {"64 digits", [](QornLibClient& c) { c.AddDecimalText(5, ("1." + std::string(63, '0')).c_str()); }, '#', 1.0},
      {"negative small", [](QornLibClient& c) { c.AddDecimal(5, -0.125); }, '#', -0.125},
      {"scale 0", [](QornLibClient& c) { c.AddScaledDecimal(5, 7, 0); }, '#', 7.0},
      {"INT_MIN / -1", [](QornLibClient& c) { c.AddScaledDecimal(5, INT32_MIN, -1); }, '#', 2147483648.0},
      {"scale 100000", [](QornLibClient& c) { c.AddScaledDecimal(5, -123456, 100000); }, '#', -1.23456},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QornLibClient c;
    c.StartRecord("DATS");
    r.write(c);
    Decoded d = OnlyField(c);
    EXPECT_EQ(d.type, r.type);
    EXPECT_EQ(d.id, 5u);
    EXPECT_DOUBLE_EQ(QornLibClient::FieldToDouble(d.data, d.length, d.type, 0), r.value);
  }
  // NaN stays out of the table because it equals nothing, itself included, so only its letter can
  // be checked.
  QornLibClient nan;
  nan.StartRecord("DATS");
  nan.AddDecimal(5, std::nan(""));
  EXPECT_EQ(OnlyField(nan).type, 'i');
}

// The word packs year, month, day, hour, minute and second into 6, 4, 5, 5, 6 and 6 bits from the
// top. The year is a signed offset from 2005: 2024 gives 19, and 1980 gives -25, stored as 64 - 25
// = 39. Six signed bits reach from -32 to 31, so 2040 (35) is held at 31 and 1900 (-105) at -32,
// stored as 32.
TEST(DateFields, MembersAreHeldToTheirRanges) {
  struct Row {
    SystemTime in;
    u32 word;
  } rows[] = {
      // Month 13 and day 40 would spill into the year and month bits.
      {{2024, 13, 0, 40, 25, 61, 61, 0}, (19u << 26) | (12u << 22) | (31u << 17) | (23u << 12) | (59u << 6) | 59u},
      {{1980, 1, 0, 1, 0, 0, 0, 0}, (39u << 26) | (1u << 22) | (1u << 17)},
      {{2040, 1, 0, 1, 0, 0, 0, 0}, (31u << 26) | (1u << 22) | (1u << 17)},
      {{1900, 1, 0, 1, 0, 0, 0, 0}, (32u << 26) | (1u << 22) | (1u << 17)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in.year);
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddDateTime(1, &r.in);
    Decoded d = OnlyField(c);
    ASSERT_EQ(d.type, '.');
    EXPECT_EQ(lw::foundation::LoadU32(d.data), r.word);
  }
  struct tm t = {};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddTmDateTime(1, &t);
  // Behind the letter '.' (2E) and the field number comes the word 0x4CCAE1C9, low byte first:
  // 2024-03-05 14:07:09.
  EXPECT_EQ(Hex(rectest::TxFields(c)), Hex(Bytes("2E 01 C9 E1 CA 4C")));
}

TEST(DateFields, NowWritersReadTheClock) {
  // Pins the zone, so that a writer going through local time gives the same bytes on every
  // machine. The setting lasts for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  QornLibClient c;
  {
    plat::test_support::FakeClock clock;
    clock.SetWallMs(1709647629123);  // 2024-03-05 14:07:09.123 UTC
    c.StartRecord("DATS");
    c.AddDateTimeNow(1);
    // This form ('y', 79) keeps what the packed word has no room for: milliseconds (123 is 7B 00)
    // and a zone name padded to six bytes.
    c.AddTimeNowUtc(2);
  }
  EXPECT_EQ(Hex(rectest::TxFields(c)),
            Hex(Bytes("2E 01 C9 E1 CA 4C 79 02 E8 07 03 05 0E 07 09 7B 00 'UTC' 00 00 00")));
}

// The kind picks the letter, and the subtype can change it: the same 64-bit number goes as 'e'
// (65), or as 'I' (49) once its subtype is 0. Money counts ten-thousandths, so 123400 is written
// as the double 12.34. An unknown kind gives no field at all.
TEST(ValueFields, AddValueChoosesTheFieldByKind) {
  struct Row {
    const char* name;
    std::function<void(FieldValue&)> set;
    std::string fields;
  } rows[] = {
      {"money", [](FieldValue& v) { v.SetMoney(123400); }, "69 05 AE 47 E1 7A 14 AE 28 40"},
      {"money double", [](FieldValue& v) { v.SetDouble(12.34); v.subtype = kFvsMoney; },
       "69 05 AE 47 E1 7A 14 AE 28 40"},
      {"null", [](FieldValue& v) { v.SetNull(); }, "41 05"},
      {"unset", [](FieldValue&) {}, "41 05"},
      {"long", [](FieldValue& v) { v.SetLong(-2); }, "45 05 FE FF FF FF"},
      {"int64", [](FieldValue& v) { v.SetLong64(static_cast<i64>(0x200000001)); }, "65 05 01 00 00 00 02 00 00 00"},
      {"int64 other subtype", [](FieldValue& v) { v.SetLong64(static_cast<i64>(0x200000001)); v.subtype = 0; },
       "49 05 01 00 00 00 02 00 00 00"},
      {"double", [](FieldValue& v) { v.SetDouble(1.0); }, "69 05 00 00 00 00 00 00 F0 3F"},
      {"date", [](FieldValue& v) { v.SetDate(45356.5); },
       "79 05 E8 07 03 05 0C 00 00 00 00 'UTC' 00 00 00"},
      {"system time", [](FieldValue& v) {
         SystemTime st;
         st.year = 2024;
         st.month = 3;
         st.day = 5;
         v.SetSystemTime(st);
       },
       "79 05 E8 07 03 05 00 00 00 00 00 'UTC' 00 00 00"},
      {"text", [](FieldValue& v) { v.SetText("hi", 2); }, "74 05 02 'hi'"},
      {"unknown kind", [](FieldValue& v) { v.SetLong(1); v.type = 77; }, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FieldValue v;
    r.set(v);
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddValue(5, &v);
    // No row expects a field 06: a null pointer must write nothing here.
    c.AddValueChecked(6, nullptr);
    EXPECT_EQ(Hex(rectest::TxFields(c)), Hex(Bytes(r.fields)));
  }
}

TEST(ValueFields, BrokenDownTimeWritesAPackedDate) {
  u8 w[4];
  lw::foundation::StoreU32(w, (19u << 26) | (3u << 22) | (5u << 17) | (14u << 12) | (7u << 6) | 9u);
  FieldValue v;
  QornLibClient::FieldToValue(w, 4, '.', &v);
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddValue(1, &v);
  EXPECT_EQ(Hex(rectest::TxFields(c)), Hex(Bytes("2E 01 C9 E1 CA 4C")));
}

// The conversion happens in the caller's own value, whose type changes with it. Day 45356 becomes
// 2024-03-05, text that is no date becomes a date of all zeros, and a null pointer gives a null
// field (41).
TEST(ValueFields, AddTimeValueConvertsTheCallersValue) {
  FieldValue v;
  v.SetLong(45356);  // an OLE day number
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddTimeValue(1, &v);
  EXPECT_EQ(v.type, static_cast<u32>(kFvSystemTime));
  FieldValue text;
  text.SetText("zzz", 3);
  c.AddTimeValue(2, &text);
  EXPECT_EQ(text.type, static_cast<u32>(kFvSystemTime));
  c.AddTimeValue(3, nullptr);
  EXPECT_EQ(Hex(rectest::TxFields(c)),
            Hex(Bytes("79 01 E8 07 03 05 00 00 00 00 00 'UTC' 00 00 00 "
                      "79 02 00 00 00 00 00 00 00 00 00 'UTC' 00 00 00 41 03")));
}

TEST(ValueFields, TypedValuesReadBack) {
  struct Row {
    const char* name;
    std::function<void(FieldValue&)> set;
  } rows[] = {
      {"double", [](FieldValue& v) { v.SetDouble(2.5); }},
      {"long", [](FieldValue& v) { v.SetLong(-7); }},
      {"money", [](FieldValue& v) { v.SetMoney(55); }},
      {"text", [](FieldValue& v) { v.SetText("abc", 3); }},
      {"long text", [](FieldValue& v) {
         std::string s(300, 'k');
         v.SetText(s.data(), 300);
       }},
      {"big subtype", [](FieldValue& v) { v.SetLong(1); v.subtype = 0x1234567; }},
      {"null", [](FieldValue& v) { v.SetNull(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FieldValue in;
    r.set(in);
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddTypedValue(&in);
    const u8* p = c.GetTxBuffer() + 8;
    const u8* end = c.GetTxWritePos();
    u32 id;
    const u8* data;
    i32 length;
    u8 type;
    FieldValue out;
    QornLibClient::NextField(&p, end, &id, &data, &length, &type, &out);
    // Leaves the test if the walk did not end with the record, before id and type, which start
    // uninitialised, are looked at.
    ASSERT_EQ(p, end);
    EXPECT_EQ(id, 70u);
    // The 300-byte text is over 240 and switches the letter from 'j' to EA, which is 'j' with its
    // top bit set.
    EXPECT_EQ(type, in.GetLength() > 240 ? 0xEA : 'j');
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.subtype, in.subtype);
    EXPECT_EQ(out.SameAs(in), 1);
  }
}

}  // namespace
