/*
 * Checks how a FieldValue is filled from wire bytes and how it is turned into text, numbers,
 * dates, JSON, XML, variants and digests. Most tests set or decode a value, run one conversion and
 * compare the result with a literal, often from a table of cases whose name or text is put in the
 * trace. Several conversions rewrite the value they are called on, so the order of calls on one
 * object matters and some tables copy each row before use. The wire tests also decode from heap
 * copies of exactly the field's size, so that a sanitizer can catch a read past the end or into
 * freed input.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/field_value_convert_variant.h"
#include "foundation/values/rdatetime_clock.h"
#include "foundation/values/rstring.h"
#include "gtest/gtest.h"
#include "foundation/values/value_test_util.h"

using namespace lw::foundation;

namespace {

// Takes a non-const reference because ToText may turn a date held as a double into a SystemTime
// inside the value itself.
std::string Text(FieldValue& v) {
  char buf[512];
  v.ToText(buf, sizeof buf);
  return buf;
}

using valuetest::Bytes;

// The value holds text before the decode, so a decoder that fails to replace type, subtype or
// bytes shows up. A field too short to name a type leaves "previous" in place, which TypedValues
// relies on.
FieldValue Decode(char letter, std::vector<u8> bytes) {
  FieldValue v;
  v.SetString("previous");
  v.DecodeWire(letter, bytes.data(), static_cast<i32>(bytes.size()));
  return v;
}

TEST(FieldValueWireTest, PackedDecimals) {
  struct Case {
    std::vector<u8> bytes;
    const char* text;
  };
  // In the first four rows the second byte is the field number and the rest are digits, two to a
  // byte. The first byte's top bit makes the number negative, and its low bits place the point:
  // 0x08 puts it before all four digits, 0x0A after two, 0x0C after four, where it is dropped.
  const Case cases[] = {
      {{0x0A, 7, 0x12, 0x34}, "12.34"},
      {{0x8A, 7, 0x12, 0x34}, "-12.34"},
      {{0x08, 7, 0x12, 0x34}, "0.1234"},
      {{0x0C, 7, 0x12, 0x34}, "1234"},           // point at or past the last digit: none
      {{0x4A, 1, 0, 0, 0, 0x12, 0x34}, "12.34"},  // four-byte field number
      {{0x23, 0x02, 7, 0x00, 0x12, 0x34}, "001.234"},  // long form: d = 3, k = 3
      {{0x0A, 7, 0x12}, "12"},                    // digits cut at the bytes present
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FieldValue v = Decode('#', c.bytes);
    EXPECT_EQ(v.type, kFvBytes);
    EXPECT_EQ(v.subtype, kFvsText);
    EXPECT_EQ(Bytes(v), c.text);
  }
  // The long form carries up to 32 BCD bytes; 64 digits at most come out.
  std::vector<u8> longest = {0x3F, 31, 7};
  // Each 0x99 byte gives two nines, so 32 bytes make 64 digits; the 65th character counted below
  // is the decimal point.
  for (int i = 0; i < 32; ++i) longest.push_back(0x99);
  EXPECT_EQ(Decode('#', longest).GetByteCount(), 65);
}

TEST(FieldValueWireTest, PackedDateAndSystemTime) {
  // The fields are packed from the top as year offset, month, day, hour, minute and second. Offset
  // 19 from 2005 is 2024, hence 124 years since 1900, and wire month 3 becomes 2 because the
  // broken-down month counts from zero.
  const u32 v = (19u << 26) | (3u << 22) | (15u << 17) | (10u << 12) | (30u << 6) | 5u;
  std::vector<u8> bytes(4);
  std::memcpy(bytes.data(), &v, 4);
  FieldValue d = Decode('.', bytes);
  ASSERT_EQ(d.type, kFvBrokenTime);
  BrokenDownTime t = d.GetBrokenTime();
  EXPECT_EQ(t.years_since_1900, 124);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 15);
  EXPECT_EQ(t.hour, 10);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.second, 5);
  EXPECT_EQ(t.dst, -1);
  EXPECT_EQ(Text(d), "15-Mar-2024 10:30:05");

  // Year bits are a signed offset from 2005: 39 (-25) is 1980.
  const u32 w = (39u << 26) | (1u << 22) | (1u << 17);
  std::memcpy(bytes.data(), &w, 4);
  EXPECT_EQ(Decode('.', bytes).GetBrokenTime().years_since_1900, 80);

  // The year and the milliseconds are two bytes each, low byte first: 0xE8 0x07 is 0x07E8 = 2024,
  // and 0x2C 0x01 is 0x012C = 300. The fields between them take one byte each.
  std::vector<u8> y = {0xE8, 0x07, 3, 15, 10, 30, 5, 0x2C, 0x01, 'U', 'T', 'C', 0, 0, 0};
  FieldValue st = Decode('y', y);
  ASSERT_EQ(st.type, kFvSystemTime);
  SystemTime s = st.GetSystemTime();
  EXPECT_EQ(s.year, 2024);
  EXPECT_EQ(s.month, 3);
  EXPECT_EQ(s.day, 15);
  EXPECT_EQ(s.milliseconds, 300);
}

TEST(FieldValueWireTest, NumbersTextAndRawBytes) {
  EXPECT_EQ(Decode('E', {0xFE, 0xFF, 0xFF, 0xFF}).GetLongRaw(), -2);
  // 0x10 0x27 is 0x2710 = 10000, and money counts ten-thousandths, so this amount is 1.0000.
  FieldValue money = Decode('I', {0x10, 0x27, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(money.subtype, kFvsMoney);
  EXPECT_EQ(money.GetLong64(), 10000);
  // The low four bytes come first, so the 2 in the second group lands in the upper half of the
  // 64-bit number.
  EXPECT_EQ(Decode('e', {1, 0, 0, 0, 2, 0, 0, 0}).GetLong64(), (i64{2} << 32) | 1);
  f64 d = 2.5;
  std::vector<u8> db(8);
  std::memcpy(db.data(), &d, 8);
  EXPECT_EQ(Decode('i', db).GetDoubleRaw(), 2.5);
  EXPECT_EQ(Decode('A', {}).type, kFvNull);
  FieldValue s = Decode('s', {'h', 'i'});
  EXPECT_EQ(Bytes(s), "hi");
  EXPECT_EQ(s.subtype, kFvsText);
  // Letters without a decoder of their own keep the bytes as raw. 0xC1 is negative where char is
  // signed, so it also checks that the letter is not used as a negative index or misread. GetLong
  // then parses the raw bytes as decimal text.
  for (char letter : {'!', 'z', static_cast<char>(0xC1)}) {
    FieldValue raw = Decode(letter, {'4', '2'});
    EXPECT_EQ(raw.type, kFvBytes);
    EXPECT_EQ(raw.subtype, kFvsRaw);
    EXPECT_EQ(raw.GetLong(), 42);
  }
}

TEST(FieldValueWireTest, TypedValues) {
  // A typed field is a flag byte, the field number, the type, the subtype and then the value: here
  // type 4, subtype 1 and a little-endian 42.
  FieldValue l = Decode('j', {0x00, 3, 4, 1, 0x2A, 0, 0, 0});
  EXPECT_EQ(l.type, kFvLong);
  EXPECT_EQ(l.subtype, kFvsInteger);
  EXPECT_EQ(l.GetLongRaw(), 42);
  FieldValue b = Decode('j', {0x04, 3, 128, 0x07, 0x00, 'a', 'b', 'c'});  // two-byte subtype
  EXPECT_EQ(b.type, kFvBytes);
  EXPECT_EQ(b.subtype, kFvsText);
  EXPECT_EQ(Bytes(b), "abc");
  // A type with no meaning here is still stored as received, rather than being refused or mapped
  // to another one.
  FieldValue odd = Decode('j', {0x00, 3, 77, 3, 'x'});
  EXPECT_EQ(odd.type, 77u);
  EXPECT_EQ(odd.subtype, 3u);
  // A date type filled from the wire keeps its bytes inside the structure it is read as.
  std::vector<u8> big_date = {0x00, 3, 126, 0};
  big_date.insert(big_date.end(), 300, 0x9F);
  FieldValue date = Decode('j', big_date);
  EXPECT_EQ(date.type, kFvSystemTime);
  // 300 bytes arrive, but SystemTime is only 16 bytes long, so the length is cut to that and the
  // value stays in the inline area.
  EXPECT_EQ(date.GetLength(), 16);
  EXPECT_EQ(date.storage, kFvStoreInline);
  FieldValue escaped;
  // The escaped text is not compared; the call is there to make a renderer read the oversized
  // date.
  date.EscapeJson(&escaped);
  // With only the flag and field number present there is no type byte, so the decode returns with
  // the earlier text untouched.
  FieldValue unchanged = Decode('j', {0x00, 3});
  EXPECT_EQ(Bytes(unchanged), "previous");
}

// Reads every byte a value says it has, the way the renderers and decoders do, so that the sanitizer
// sees any count that runs past the value's storage.
u32 TouchReportedBytes(const FieldValue& v) {
  u32 sum = 0;
  const u8* d = v.GetData();
  // A null pointer ends the loop at once, so types that hold no bytes pass through without a read.
  for (i32 i = 0; d && i < v.GetLength(); ++i) sum += d[i];
  const u8* s = v.GetStoredBytes();
  for (i32 i = 0; s && i < v.GetByteCount(); ++i) sum += s[i];
  return sum;
}

TEST(FieldValueWireTest, TypedValueNeverReportsMoreBytesThanItHolds) {
  // Every value type a typed field can name, with byte counts around the inline area and the date
  // structures; each read, copied and escaped from an exactly-sized copy of the field.
  for (u32 t = 0; t < 256; ++t) {
    for (i32 n : {0, 1, 3, 8, 15, 16, 17, 36, 40, 231, 232, 300}) {
      SCOPED_TRACE("type " + std::to_string(t) + " bytes " + std::to_string(n));
      std::vector<u8> field = {0x00, 3, static_cast<u8>(t), 7};
      for (i32 i = 0; i < n; ++i) field.push_back(static_cast<u8>(0x41 + i % 26));
      // The allocation has exactly the field's size, so one byte read too far leaves the block
      // instead of landing in a vector's spare capacity.
      std::unique_ptr<u8[]> exact(new u8[field.size()]);
      std::memcpy(exact.get(), field.data(), field.size());
      FieldValue v;
      v.SetString(std::string(260, 'p').c_str());  // a heap copy first, so stale storage would show
      v.DecodeWire('j', exact.get(), static_cast<i32>(field.size()));
      // Freeing the input before the value is used exposes a value that still points into the
      // field rather than owning its bytes.
      exact.reset();
      // Data held inside the object has no room beyond kInlineSize, so a longer reported length
      // there would run into the neighbouring members.
      if (v.GetData() == v.data) {
        EXPECT_LE(v.GetLength(), FieldValue::kInlineSize);
      }
      TouchReportedBytes(v);
      FieldValue copy(v);
      TouchReportedBytes(copy);
      FieldValue escaped;
      v.EscapeJson(&escaped);
      v.EscapeXml(&escaped);
      char text[512];
      copy.ToText(text, sizeof text);
      // Both sides hold the same bytes, so the prefix test has to give the same answer in either
      // direction, whatever that answer is for the type.
      EXPECT_EQ(v.StartsWith(copy), copy.StartsWith(v));
      // These conversions and the calls after them have no expected result for so many types; they
      // run only so that their reads are checked.
      RString as_text(v);
      RString copy_text(copy);
      (void)v.GetLong();
      (void)v.GetDouble();
      (void)v.Hash();
    }
  }
}

TEST(FieldValueWireTest, TypedValueMismatchReadsAsFallback) {
  // A date shorter than its structure is zero beyond what the field carried.
  FieldValue date = Decode('j', {0x00, 3, 126, 0, 0xE8, 0x07, 12});
  EXPECT_EQ(date.type, kFvSystemTime);
  EXPECT_EQ(date.GetLength(), 3);
  EXPECT_EQ(date.GetSystemTime().year, 2024);
  EXPECT_EQ(date.GetSystemTime().month, 12);
  EXPECT_EQ(date.GetSystemTime().day, 0);
  EXPECT_EQ(date.GetSystemTime().milliseconds, 0);
  // The single byte fills the low part of the first member, the second; the years stay at zero.
  FieldValue tm = Decode('j', {0x00, 3, 125, 0, 5});
  EXPECT_EQ(tm.type, kFvBrokenTime);
  EXPECT_EQ(tm.GetBrokenTime().second, 5);
  EXPECT_EQ(tm.GetBrokenTime().years_since_1900, 0);
  // Types without bytes keep none, whatever the field carries.
  for (u8 t : {u8{0}, u8{1}}) {
    FieldValue none = Decode('j', std::vector<u8>{0x00, 3, t, 7, 'a', 'b', 'c'});
    EXPECT_EQ(none.type, t);
    EXPECT_EQ(none.subtype, kFvsText);
    EXPECT_EQ(none.GetLength(), 0);
    EXPECT_EQ(none.GetStoredBytes(), nullptr);
  }
  // A bit string holds all the field's bytes as bits; its copy holds the same bytes.
  FieldValue bits = Decode('j', {0x00, 3, 127, 7, 'a', 'b', 'c'});
  EXPECT_EQ(bits.type, kFvBits);
  EXPECT_EQ(bits.length, 24);
  EXPECT_EQ(bits.GetLength(), 3);
  EXPECT_EQ(bits.GetByteCount(), 3);
  FieldValue copy(bits);
  EXPECT_EQ(Bytes(copy), "abc");
  EXPECT_EQ(copy.SameAs(bits), 1);
}

TEST(FieldValueWireTest, EveryTruncatedFieldBecomesNullWithoutOverRead) {
  // Each field is decoded from an exactly-sized heap copy so the sanitizer sees any read past its end.
  const std::vector<std::pair<char, std::vector<u8>>> full = {
      {'E', {1, 2, 3, 4}},
      {'I', {1, 2, 3, 4, 5, 6, 7, 8}},
      {'e', {1, 2, 3, 4, 5, 6, 7, 8}},
      {'i', {1, 2, 3, 4, 5, 6, 7, 8}},
      {'.', {1, 2, 3, 4}},
      {'y', {0xE8, 7, 1, 2, 3, 4, 5, 0, 0}},
      {'#', {0x3A, 3, 7, 0x12, 0x34, 0x56, 0x78}},
      {'#', {0x4A, 1, 0, 0, 0, 0x12, 0x34}},
      {'j', {0x0F, 1, 2, 3, 4, 4, 1, 2, 3, 4, 9, 9, 9, 9}},
      {'j', {0x00, 1, 40, 2, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& [letter, bytes] : full) {
    // Stops one short of the whole field, so each prefix from empty upwards is tried but the
    // complete field is not.
    for (size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(std::string(1, letter) + " n=" + std::to_string(n));
      std::vector<u8> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      // An empty prefix is passed as a null pointer, so the decoder must test the size before it
      // reads the first byte.
      u8* exact = n ? new u8[n] : nullptr;
      if (n) std::memcpy(exact, cut.data(), n);
      FieldValue v;
      v.DecodeWire(letter, exact, static_cast<i32>(n));
      delete[] exact;
      if (letter == '#' && v.type == kFvBytes) continue;  // digits cut at the end are fine
      // Under three bytes a typed field cannot hold flags, number and type, so the fresh value is
      // left unset. From three bytes on the type position is reached, and a field that is still
      // cut short turns the value into null.
      if (letter == 'j' && n < 3) {
        EXPECT_EQ(v.type, kFvUnset);
        continue;
      }
      EXPECT_EQ(v.type, kFvNull);
    }
  }
}

TEST(FieldValueWireTest, CompactForm) {
  struct Case {
    const char* name;
    const FieldValue* v;
    std::vector<u8> expected;  // empty: refused
  };
  FieldValue l, m, d, date, t, raw0, raw1, null, stamp, unset;
  l.SetLong(-1);
  m.SetMoney(25000);
  d.SetDouble(2.5);
  date.SetDate(2.5);
  t.SetString("abc");
  raw0.SetText("", 0);
  raw0.subtype = kFvsRaw;
  raw1.SetText("x", 1);
  raw1.subtype = kFvsRaw;
  null.SetNull();
  stamp.SetNow();
  // 2.5 is 0x4004000000000000, stored low byte first after one leading byte. Money 25000 is
  // divided by 10000 and the date is already a double, so three rows share this form.
  std::vector<u8> dbl = {16, 0, 0, 0, 0, 0, 0, 4, 0x40};
  const Case cases[] = {
      {"null", &null, {0xFD}},
      {"unset", &unset, {0xFD}},
      {"long", &l, {4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"money", &m, dbl},
      {"double", &d, dbl},
      {"date", &date, dbl},
      {"text", &t, {32, 3, 0, 0, 0, 'a', 'b', 'c'}},
      {"raw empty", &raw0, {0xFD}},
      {"raw bytes", &raw1, {}},
      {"stamp", &stamp, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u8 buf[32];
    u8* cursor = buf;
    const i32 ok = c.v->EncodeCompact(&cursor, buf + sizeof buf);
    EXPECT_EQ(ok, c.expected.empty() ? 0 : 1);
    // A refusal must not move the cursor, so the range from buf to cursor is empty and matches the
    // empty expectation.
    EXPECT_EQ(std::vector<u8>(buf, cursor), c.expected);
  }
  FieldValue ten;
  ten.SetString("0123456789");
  // Ten characters need one leading byte, four length bytes and the text, 15 in all. With 14 free
  // nothing may be consumed; with 15 the text fits exactly.
  u8 room[15];
  u8* cursor = room;
  EXPECT_EQ(ten.EncodeCompact(&cursor, room + 14), 0);
  EXPECT_EQ(cursor, room);
  EXPECT_EQ(ten.EncodeCompact(&cursor, room + 15), 1);
  EXPECT_EQ(cursor, room + 15);
  EXPECT_EQ(ten.EncodeCompact(&cursor, room + 15), 0);  // no room at all
}

TEST(FieldValueTextTest, DefaultTextForms) {
  struct Case {
    const char* name;
    FieldValue v;
    const char* text;
  };
  auto money = [](i64 a) { FieldValue v; v.SetMoney(a); return v; };
  FieldValue l, l64, other64, d, st, stamp, bytes;
  l.SetLong(-42);
  l64.SetLong64(i64{1} << 40);
  other64.SetLong64(77);
  // A 64-bit number whose subtype is not money prints as a plain integer, even when the subtype is
  // unknown.
  other64.subtype = 99;
  d.SetDouble(-0.5);
  SystemTime s{2024, 3, 0, 5, 7, 8, 9, 0};
  st.SetSystemTime(s);
  // Holds the same moment as st; only the subtype differs, and that alone selects the year-first
  // picture over the day-first one.
  stamp.SetSystemTime(s);
  stamp.subtype = kFvsStamp;
  bytes.SetBytes("a\x01z", 3);
  // Money prints "12.0" when the fraction is zero but keeps all four digits otherwise, as in
  // "12.5000". The smallest amount has no positive counterpart in 64 bits, so it checks that the
  // sign is handled without overflow.
  const Case cases[] = {
      {"money 125000", money(125000), "12.5000"},
      {"money 120000", money(120000), "12.0"},
      {"money 1", money(1), "0.0001"},
      {"money -5", money(-5), "-0.0005"},
      {"money 2^44", money(30000000000001), "3000000000.0001"},
      {"money min", money(std::numeric_limits<i64>::min()), "-922337203685477.5808"},
      {"long", l, "-42"},
      {"long64", l64, "1099511627776"},
      {"long64 other subtype", other64, "77"},
      {"double", d, "-0.500000"},
      {"systemtime", st, "5-3-2024 07:08:09"},
      {"stamp", stamp, "2024-03-05 07:08:09"},
      {"bytes", bytes, "a\x01z"},
      {"unset", FieldValue(), ""},
  };
  // Copied per row because ToText is not const and the table is.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.v), c.text);
  }
  char small[4];
  FieldValue longer;
  longer.SetString("abcdef");
  // Four bytes leave room for three characters and the terminator, and the count returned is what
  // was written, not the full length of six.
  EXPECT_EQ(longer.ToText(small, sizeof small), 3);
  EXPECT_STREQ(small, "abc");
}

TEST(FieldValueTextTest, DateInADoubleIsConvertedInPlace) {
  FieldValue v;
  v.SetDate(45000.5);  // 15 Mar 2023 12:00
  EXPECT_EQ(Text(v), "2023-03-15 12:00:00");
  // The text call above changed the stored type, so the ISO call below starts from a SystemTime
  // instead of the double.
  EXPECT_EQ(v.type, kFvSystemTime);
  char iso[64];
  v.ToIsoText(iso, sizeof iso, 1);
  EXPECT_STREQ(iso, "2023-03-15T12:00:00");
  FieldValue nan;
  // NaN has no calendar date, so the conversion must report failure and leave the double as it
  // was.
  nan.SetDate(std::numeric_limits<f64>::quiet_NaN());
  EXPECT_EQ(nan.ConvertToSystemTime(), 0);
  EXPECT_EQ(nan.type, kFvDouble);
}

TEST(FieldValueTextTest, IsoAndPlainForms) {
  FieldValue m;
  m.SetMoney(125000);
  char buf[64];
  m.ToString(buf, sizeof buf);
  EXPECT_STREQ(buf, "12.500000");
  // The plain form shows money as a double with six decimals, while this one keeps the four money
  // digits: "12.5000" is seven characters.
  EXPECT_EQ(m.ToIsoText(buf, sizeof buf, 0), 7);
  EXPECT_STREQ(buf, "12.5000");
  const u32 packed = (19u << 26) | (3u << 22) | (15u << 17) | (10u << 12) | (30u << 6) | 5u;
  FieldValue bt;
  bt.DecodeWire('.', reinterpret_cast<const u8*>(&packed), 4);
  bt.ToIsoText(buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "2024-03-15 10:30:05");
  FieldValue n;
  n.SetNull();
  EXPECT_EQ(n.ToIsoText(buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "");

  FieldValue l;
  l.SetLong(12);
  l.ConvertToText();
  EXPECT_EQ(l.type, kFvBytes);
  EXPECT_EQ(Bytes(l), "12");

  // A broken-down time with a month out of range prints nothing rather than garbage.
  const u32 bad = (19u << 26) | (0u << 22) | (15u << 17);
  FieldValue b;
  b.DecodeWire('.', reinterpret_cast<const u8*>(&bad), 4);
  EXPECT_EQ(Text(b), "");
}

TEST(FieldValueNumberTest, GetLongTable) {
  // Sets the text first and then overwrites type and subtype, so the same stored bytes can be read
  // under different rules.
  auto text = [](const char* s, u32 type, u32 sub) {
    FieldValue v;
    v.SetString(s);
    v.type = type;
    v.subtype = sub;
    return v;
  };
  auto dbl = [](f64 x) { FieldValue v; v.SetDouble(x); return v; };
  FieldValue money, money_neg;
  money.SetMoney(250000);
  money_neg.SetMoney(-259999);
  struct Case {
    const char* name;
    FieldValue v;
    i32 expected;
  };
  // Money is cut towards zero (-25.9999 gives -25), while doubles and relative values round halves
  // away from zero. Raw bytes must be a number throughout, so "4x2" gives 0, whereas text yields
  // its leading number, 4. Raw 4294967297 is 2^32 + 1 and keeps only the low 32 bits, 1.
  const Case cases[] = {
      {"money", money, 25},
      {"money negative truncates", money_neg, -25},
      {"2.5", dbl(2.5), 3},
      {"-2.5", dbl(-2.5), -3},
      {"2.49", dbl(2.49), 2},
      {"nan", dbl(std::nan("")), 0},
      {"huge", dbl(1e20), INT32_MAX},
      {"-huge", dbl(-1e20), INT32_MIN},
      {"raw -42", text("-42", kFvBytes, kFvsRaw), -42},
      {"raw 4x2", text("4x2", kFvBytes, kFvsRaw), 0},
      {"raw wraps", text("4294967297", kFvBytes, kFvsRaw), 1},
      {"text 4x2", text("4x2", kFvBytes, kFvsText), 4},
      {"text blanks sign", text("  -17 apples", kFvBytes, kFvsText), -17},
      {"text past 22", text("                      9", kFvBytes, kFvsText), 0},
      {"relative 7.5", text("7.5", kFvRelative, kFvsRaw), 8},
      {"relative 7.4", text("7.4", kFvRelative, kFvsRaw), 7},
      {"relative -7.5", text("-7.5", kFvRelative, kFvsRaw), -8},
      {"binary", text("12", kFvBytes, kFvsBinary), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.GetLong(), c.expected);
  }
}

TEST(FieldValueNumberTest, GetDouble) {
  FieldValue iso, sci, plain, money, date;
  iso.SetString("2024-05-06");
  // ISO text is read as a date before it is read as a number, so the result is a day count: 45000
  // is 15 March 2023, and 6 May 2024 is 418 days later. Reading only the leading digits would give
  // 2024.
  EXPECT_DOUBLE_EQ(iso.GetDouble(), 45418.0);
  sci.SetString("1e3");
  EXPECT_DOUBLE_EQ(sci.GetDouble(), 1000.0);
  plain.SetString("x");
  EXPECT_DOUBLE_EQ(plain.GetDouble(), 0.0);
  money.SetMoney(12345);
  EXPECT_DOUBLE_EQ(money.GetDouble(), 1.2345);
  SystemTime noon{2023, 3, 0, 15, 12, 0, 0, 0};
  date.SetSystemTime(noon);
  EXPECT_DOUBLE_EQ(date.GetDouble(), 45000.5);
  // The time of day is dropped for a date, so noon stays on day 45000, although a plain double
  // ending in .5 rounds up.
  EXPECT_EQ(date.GetLong(), 45000);
}

TEST(FieldValueDateTest, OleDates) {
  struct Case {
    f64 ole;
    SystemTime st;
  };
  // Below zero the whole part counts days backwards but the fraction still runs forwards: -1.25 is
  // one day before 30 December 1899, at 06:00. The loop also converts each date back and expects
  // the same number.
  const Case cases[] = {
      {0.0, {1899, 12, 0, 30, 0, 0, 0, 0}},
      {2.0, {1900, 1, 0, 1, 0, 0, 0, 0}},
      {45000.5, {2023, 3, 0, 15, 12, 0, 0, 0}},
      {-1.25, {1899, 12, 0, 29, 6, 0, 0, 0}},
      {2958465.0, {9999, 12, 0, 31, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ole);
    SystemTime st;
    ASSERT_EQ(OleDateToSystemTime(&st, c.ole), 1);
    EXPECT_EQ(st.year, c.st.year);
    EXPECT_EQ(st.month, c.st.month);
    EXPECT_EQ(st.day, c.st.day);
    EXPECT_EQ(st.hour, c.st.hour);
    f64 back;
    ASSERT_EQ(SystemTimeToOleDate(st, &back), 1);
    EXPECT_DOUBLE_EQ(back, c.ole);
  }
  SystemTime st;
  // 0.00000001 of a day is under a thousandth of a second, so the time rounds to midnight and the
  // carry has to reach the day, giving the 16th.
  EXPECT_EQ(OleDateToSystemTime(&st, 45000.99999999), 1);  // rounds to the next second / day
  EXPECT_EQ(st.day, 16);
  EXPECT_EQ(OleDateToSystemTime(&st, 45000.0), 1);
  EXPECT_EQ(st.day_of_week, 4);  // Wednesday, counted from Sunday = 1
  // 2958465 is 31 December 9999, so the next day is refused, as are the day just below the lower
  // limit and values that are not finite.
  for (f64 bad : {std::nan(""), std::numeric_limits<f64>::infinity(), 2958466.0, -657435.0, 1e300}) {
    EXPECT_EQ(OleDateToSystemTime(&st, bad), 0);
  }
}

TEST(FieldValueDateTest, ConvertTextToSystemTime) {
  FieldValue iso;
  iso.SetString("2020-01-05 10:20:30");
  ASSERT_EQ(iso.ConvertToSystemTime(), 1);
  EXPECT_EQ(iso.type, kFvSystemTime);
  EXPECT_EQ(iso.GetSystemTime().hour, 10);
  FieldValue pipes;
  // This form goes to the scanner for numbers split by bars; three numbers are enough, and the
  // time is then midnight.
  pipes.SetString("2020|1|5");
  ASSERT_EQ(pipes.ConvertToSystemTime(), 1);
  EXPECT_EQ(pipes.GetSystemTime().year, 2020);
  EXPECT_EQ(pipes.GetSystemTime().day, 5);
  FieldValue junk;
  junk.SetString("no date here");
  EXPECT_EQ(junk.ConvertToSystemTime(), 0);
  // A failed conversion must leave the text readable, since callers may fall back to printing it.
  EXPECT_EQ(Bytes(junk), "no date here");
  FieldValue null;
  null.SetNull();
  EXPECT_EQ(null.ConvertToSystemTime(), 0);
  EXPECT_EQ(null.type, kFvNull);
}

TEST(FieldValueEscapeTest, Json) {
  FieldValue v, out;
  v.SetText("a\"/", 3);
  v.EscapeJson(&out);
  EXPECT_EQ(Bytes(out), "\"a\\\"\\/\"");
  const char mixed[] = "\\\b\t\n\f\r\x01\x7f\x92\x85\xe9";
  // The size leaves out the literal's terminator, which would otherwise be escaped as one more
  // control character.
  v.SetText(mixed, sizeof mixed - 1);
  v.EscapeJson(&out);
  EXPECT_EQ(Bytes(out), "\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f'.\xc3\xa9\"");
  FieldValue l;
  l.SetLong(42);
  l.EscapeJson(&out);
  EXPECT_EQ(Bytes(out), "42");
  // The result is marked as finished text, so printing it later copies the bytes instead of
  // formatting them again.
  EXPECT_EQ(out.subtype, kFvsPreformatted);
  // Bytes that a received field marks as a number go out bare only when they are one: anything else
  // would put raw bytes, quotes included, into the document.
  const struct {
    const char* bytes;
    const char* json;
  } marked_numbers[] = {{"-12.5e+3", "-12.5e+3"}, {"1}, \"x\": {", "\"1}, \\\"x\\\": {\""}, {"", "\"\""}, {".5", "\".5\""}};
  // JSON requires a digit before the point, so ".5" is quoted like the empty text; only "-12.5e+3"
  // fits the number grammar and goes out bare.
  for (const auto& c : marked_numbers) {
    FieldValue marked;
    marked.SetText(c.bytes, static_cast<u32>(std::strlen(c.bytes)));
    marked.subtype = kFvsInteger;
    marked.EscapeJson(&out);
    EXPECT_EQ(Bytes(out), c.json) << c.bytes;
  }
  // Source and target are the same object, so the input must survive until the output is complete.
  // The 25 bytes are those of the escaped text compared above.
  v.EscapeJson(&v);  // into itself
  EXPECT_EQ(v.GetByteCount(), 25);
  std::string big(100000, '"');
  v.SetText(big.data(), static_cast<u32>(big.size()));
  v.EscapeJson(&out);
  // Each quote becomes two characters and the enclosing pair adds two more: 2 * 100000 + 2.
  EXPECT_EQ(out.GetByteCount(), 200002);
}

TEST(FieldValueEscapeTest, Xml) {
  FieldValue v, out;
  const char text[] = "<a&b>\t\x01\x92\x85\xe9";
  v.SetText(text, sizeof text - 1);
  v.EscapeXmlUtf8(&out);
  EXPECT_EQ(Bytes(out), "&lt;a&amp;b&gt;\t.'.\xc3\xa9");
  // The plain XML form escapes only the markup here and leaves control and high bytes alone; the
  // UTF-8 form above replaces or widens them.
  v.EscapeXml(&out);
  EXPECT_EQ(Bytes(out), "&lt;a&amp;b&gt;\t\x01\x92\x85\xe9");
  FieldValue d;
  d.SetDouble(1.5);
  d.EscapeXml(&out);
  EXPECT_EQ(Bytes(out), "1.500000");
}

// Tests that text already in UTF-8 keeps its characters, while a stray high byte (Latin-1 text, or a
// sequence cut short) is still widened to its two-byte form, so the result is always UTF-8.
TEST(FieldValueEscapeTest, Utf8TextPassesThroughAndStrayBytesAreWidened) {
  struct Row {
    const char* in;
    const char* json;
    const char* xml;
  } rows[] = {
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\"", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"caf\xe9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},            // Latin-1
      {"\xe2\x82", "\"\xc3\xa2.\"", "\xc3\xa2."},              // cut sequence
      {"\xc0\xaf", "\"\xc3\x80\xc2\xaf\"", "\xc3\x80\xc2\xaf"},                // overlong '/'
      {"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0.\"", "\xc3\xad\xc2\xa0."},  // surrogate
  };
  // Malformed input is handled byte by byte: 0xE9 widens to C3 A9, but 0x80 and 0x82 come out as a
  // point. The overlong and surrogate rows must not pass as sequences even though their bytes have
  // the right shape.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    FieldValue v, out;
    v.SetText(r.in, static_cast<u32>(std::strlen(r.in)));
    v.EscapeJson(&out);
    EXPECT_EQ(Bytes(out), r.json);
    v.EscapeXmlUtf8(&out);
    EXPECT_EQ(Bytes(out), r.xml);
  }
}

TEST(FieldValueVariantTest, RoundTrips) {
  FieldValue v;
  Variant var;
  v.SetText("", 0);
  v.ToVariant(&var, 1);
  EXPECT_EQ(var.vt, kVtNull);
  v.SetString("abc");
  v.ToVariant(&var, 1);
  EXPECT_EQ(var.vt, kVtBstr);
  EXPECT_EQ(var.bytes, "abc");
  FieldValue back;
  back.FromVariant(var);
  EXPECT_EQ(Bytes(back), "abc");

  v.SetMoney(-12345);
  v.ToVariant(&var, 0);
  EXPECT_EQ(var.vt, kVtCy);
  back.FromVariant(var);
  EXPECT_TRUE(back.SameAs(v));
  // With 0 as the second argument the number is narrowed to its low 32 bits, and 2^33 vanishes
  // there, leaving 5. With 1 it keeps its 64 bits.
  v.SetLong64((i64{1} << 33) + 5);
  v.ToVariant(&var, 0);
  EXPECT_EQ(var.vt, kVtI4);
  EXPECT_EQ(var.i4, 5);
  v.ToVariant(&var, 1);
  EXPECT_EQ(var.vt, kVtI8);
  v.SetDate(45000.5);
  v.ToVariant(&var, 0);
  EXPECT_EQ(var.vt, kVtDate);
  SystemTime st{2023, 3, 0, 15, 12, 0, 0, 0};
  v.SetSystemTime(st);
  v.ToVariant(&var, 0);
  EXPECT_DOUBLE_EQ(var.date, 45000.5);

  Variant b;
  b.vt = kVtBool;
  // Variants use -1 for true, and the value stores it as 1.
  b.boolean = -1;
  back.FromVariant(b);
  EXPECT_EQ(back.GetLongRaw(), 1);
  Variant u;
  u.vt = kVtUi1;
  u.i8v = 0;
  // 200 has its top bit set, so reading the byte as signed would give -56.
  u.ui1 = 200;
  back.FromVariant(u);
  EXPECT_EQ(back.GetLongRaw(), 200);
  Variant odd;
  odd.vt = 99;
  // back still holds 200 at this point, so an unknown variant type has to clear the value, not
  // just skip it.
  back.FromVariant(odd);
  EXPECT_EQ(back.type, kFvUnset);
}

TEST(FieldValueFormatTest, MoneyPictures) {
  struct Case {
    f64 number;
    const char* picture;
    const char* text;
  };
  // The digit after the bracket is the number of decimals and the one after s picks the sign and
  // currency style; without s there is no currency sign. "$[9]" is not accepted as a picture and
  // falls back to the default six decimals.
  const Case cases[] = {
      {-1234.5, "$[2s4]", "(1,234.50)"}, {1234.5, "$[0s1]", "$1,234"},   {-1234.5, "$[2s0]", "-1,234.50"},
      {-1234.5, "$[2s1]", "$-1,234.50"}, {-1234.5, "$[2s3]", "-$1,234.50"}, {-1234.5, "$[2s5]", "$(1,234.50)"},
      {-1234.5, "$[2s7]", "($1,234.50)"}, {0.25, "$[2]", "0.25"},         {1234567.0, "$[0]", "1,234,567"},
      {123.0, "$[1]", "123.0"},          {1.5, "$[9]", "1.500000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    FieldValue v;
    v.SetDouble(c.number);
    char out[64];
    // Goes in as the room in the buffer and comes back as the length of the text, so it must be
    // set again before each call.
    i32 size = sizeof out;
    v.Format(c.picture, out, &size);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(size, static_cast<i32>(std::strlen(c.text)));
  }
  FieldValue money;
  money.SetMoney(-12345000);
  char out[64];
  i32 size = sizeof out;
  money.Format("$[2s4]", out, &size);
  EXPECT_STREQ(out, "(1,234.50)");
  size = sizeof out;
  money.Format("", out, &size);
  // An empty picture gives money two decimals and no grouping, unlike the four decimals of the
  // default text form.
  EXPECT_STREQ(out, "-1234.50");
}

TEST(FieldValueFormatTest, DateAndTextPictures) {
  FieldValue v;
  v.SetString("2024-03-05");
  char out[64];
  i32 size = sizeof out;
  v.Format("dt[d mmmm y]", out, &size);
  EXPECT_STREQ(out, "05 March 2024");
  EXPECT_EQ(size, 13);
  size = sizeof out;
  // A date picture that is not recognised still prints the date, in a default form.
  v.Format("dt[whatever]", out, &size);
  EXPECT_STREQ(out, "05-Mar-2024");
  FieldValue none;
  none.SetString("nothing");
  size = sizeof out;
  none.Format("dt[d/m/y]", out, &size);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(size, 0);

  FieldValue t;
  t.SetString("hello wORLD. again here");
  size = sizeof out;
  t.Format("txt[sentencecase]", out, &size);
  EXPECT_STREQ(out, "Hello world. Again here");
  t.Format("txt[wordcase]", out, &size);
  EXPECT_STREQ(out, "Hello World. Again Here");
  // The words apply from left to right: upper case, then the blanks removed, then the order
  // reversed.
  t.Format("txt[upper,collapse,reverse]", out, &size);
  EXPECT_STREQ(out, "EREHNIAGA.DLROWOLLEH");
  // An unknown word ends the list, so lower has taken effect but the upper after it has not.
  t.Format("txt[lower,bogus,upper]", out, &size);
  EXPECT_STREQ(out, "hello world. again here");
  EXPECT_EQ(size, static_cast<i32>(sizeof out));  // not changed by text pictures
}

TEST(FieldValueFormatTest, DateCode) {
  FieldValue v;
  SystemTime st{2024, 3, 0, 15, 10, 30, 5, 0};
  v.SetSystemTime(st);
  char out[32];
  v.DateCode(out, sizeof out);
  // 20 24 03 15 -> U Y D P; 103005 = 3*32^3 + 4*32^2 + 19*32 + 29 -> D E S 7
  EXPECT_STREQ(out, "UYDP-DES7");
  FieldValue l;
  l.SetLong(1);
  std::strcpy(out, "kept");
  l.DateCode(out, sizeof out);
  // A value that is not a date leaves the buffer as it was, without even ending it, so callers
  // must fill it beforehand.
  EXPECT_STREQ(out, "kept");
}

TEST(FieldValueDigestTest, Md5OfValueBytes) {
  FieldValue v;
  u8 d[16];
  v.SetString("abc");
  v.Md5(d);
  EXPECT_EQ(d[0], 0x90);
  EXPECT_EQ(d[15], 0x72);
  v.SetNull();
  v.Md5(d);
  // A null value feeds nothing to the digest, so the earlier "abc" must not leak into it.
  EXPECT_EQ(d[0], 0xd4);  // digest of no bytes
}

}  // namespace
