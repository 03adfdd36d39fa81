// Converters from decoded fields to numbers, truth values, texts, identifiers and typed values, and the
// global identifier text.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/codec/parse_global_id.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

// Field data is raw bytes with an explicit length, so literals are passed as a byte pointer from
// here and a length from L, and the terminating NUL is not counted.
const u8* U(const char* s) { return reinterpret_cast<const u8*>(s); }
i32 L(const char* s) { return static_cast<i32>(std::strlen(s)); }

// Each row gives one text and its reading as a 32-bit number, a truth value and a 64-bit number.
// Leading digits win: "12x" is 12 in all three, so a truth value can be the number itself and
// callers must not compare it with 1. Without digits the number is 0 and the word decides the
// truth: "On" and "ae" give 1, "off" and "Nope" give 0.
TEST(FieldConverters, TextToNumbersAndTruth) {
  struct Row {
    const char* text;
    i32 asLong;
    i32 asBool;
    i64 asInt64;
  } rows[] = {
      {"TRUE", 0, 1, 0},
      {"Kahore", 0, 0, 0},
      {"yes please", 0, 1, 0},
      {"12x", 12, 12, 12},
      {"-42abc", -42, -42, -42},
      {"-5", -5, -5, -5},
      {"", 0, 0, 0},
      {"off", 0, 0, 0},
      {"ae", 0, 1, 0},
      {"On", 0, 1, 0},
      {"Nope", 0, 0, 0},
      {"y", 0, 1, 0},
      {"7", 7, 7, 7},
      // Wraps as 32-bit arithmetic does, never undefined: 4294967297 = 2^32 + 1.
      {"4294967297", 1, 1, 4294967297LL},
      {"99999999999999999999999", -159383553, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(QornLibClient::FieldToLong(U(r.text), L(r.text), 's'), r.asLong);
    // The 23-digit row pins only the 32-bit result: 10^23 - 1 reduced modulo 2^32 and read as
    // signed is -159383553. Its other two columns are placeholders that no check reads.
    if (std::string(r.text) != "99999999999999999999999") {
      EXPECT_EQ(QornLibClient::FieldToBool(U(r.text), L(r.text), 's'), r.asBool);
      EXPECT_EQ(QornLibClient::FieldToInt64(U(r.text), L(r.text), 's'), r.asInt64);
    }
  }
}

// The letter decides how the same bytes are read, including width and sign, so each case pairs
// bytes with a letter and pins the result at an edge.
TEST(FieldConverters, NumbersByLetter) {
  f64 minus27 = -2.7;
  f64 huge = 1e30;
  u8 e[4] = {0xFE, 0xFF, 0xFF, 0xFF};
  u8 i8[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  // Doubles are cut towards zero, so -2.7 gives -2 and not -3.
  EXPECT_EQ(QornLibClient::FieldToLong(reinterpret_cast<u8*>(&minus27), 8, 'i'), -2);
  // 1e30 does not fit 32 bits, and a plain C++ cast of it would be undefined; the expected result
  // is fixed at INT32_MIN.
  EXPECT_EQ(QornLibClient::FieldToLong(reinterpret_cast<u8*>(&huge), 8, 'i'), INT32_MIN);
  // The truth value of a double does not follow its whole number: -2.7 reads as -2 above but as 0
  // here.
  EXPECT_EQ(QornLibClient::FieldToBool(reinterpret_cast<u8*>(&minus27), 8, 'i'), 0);
  // The bytes FE FF FF FF are the little-endian word 0xFFFFFFFE, which is -2 as signed; the 64-bit
  // reading must extend the sign rather than give 4294967294.
  EXPECT_EQ(QornLibClient::FieldToLong(e, 4, 'E'), -2);
  EXPECT_EQ(QornLibClient::FieldToInt64(e, 4, 'E'), -2);
  // The low word comes first: 1 + 2 * 2^32 = 8589934593.
  EXPECT_EQ(QornLibClient::FieldToInt64(i8, 8, 'I'), (2LL << 32) + 1);
  // A single byte is read unsigned, so 0xFE is 254 and not -2.
  EXPECT_EQ(QornLibClient::FieldToLong(e, 1, 'B'), 0xFE);
  EXPECT_EQ(QornLibClient::FieldToLong(nullptr, 4, 'E'), 0);
  EXPECT_EQ(QornLibClient::FieldToLong(e, 4, 'y'), 0);
  EXPECT_EQ(QornLibClient::FieldToChar(U("A"), 1, 's'), 'A');
  // Text of one character stands for itself, while longer text is parsed as a number: "65" gives
  // code 65, which is 'A'. 300 does not fit a character and gives 0 instead of being cut to its
  // low byte, 44.
  EXPECT_EQ(QornLibClient::FieldToChar(U("65"), 2, 's'), 'A');
  EXPECT_EQ(QornLibClient::FieldToChar(U("300"), 3, 's'), 0);
  // A field too short for its letter reads as 0, not past its end.
  EXPECT_EQ(QornLibClient::FieldToLong(e, 2, 'E'), 0);
  EXPECT_EQ(QornLibClient::FieldToInt64(i8, 4, 'e'), 0);
}

// With '!' the data is itself a run of fields. A number field is preferred even when a text field
// stands before it, so the full body gives 99 and not 17.
TEST(FieldConverters, BodyOfANumberedSubRecord) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddString(1, U("17"), 2);
  c.AddLong(2, 99);
  std::vector<u8> body = rectest::TxFields(c);
  EXPECT_EQ(QornLibClient::FieldToLong(body.data(), static_cast<i32>(body.size()), '!'), 99);
  // The first five bytes are the whole text field, so this cut removes the number field and the
  // text "17" is parsed instead.
  std::vector<u8> textOnly(body.begin(), body.begin() + 5);
  EXPECT_EQ(QornLibClient::FieldToLong(textOnly.data(), 5, '!'), 17);
}

// The last argument is the fallback. It differs from each expected number, so a conversion that
// quietly fell back would fail the check.
TEST(FieldConverters, Doubles) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddDecimalText(5, "-12.5");
  c.AddDecimalText(6, "123456789");
  c.AddDecimalText(7, ".25");
  i32 len = 0;
  const u8* d = c.FindTxField(5, &len);
  EXPECT_EQ(QornLibClient::FieldToDouble(d, len, '#', 9.0), -12.5);
  d = c.FindTxField(6, &len);
  EXPECT_EQ(QornLibClient::FieldToDouble(d, len, '#', 9.0), 123456789.0);
  char text[80];
  // The padding nibble of an odd digit count shows behind the point.
  EXPECT_EQ(QornLibClient::DecimalFieldToText(d, len, text, sizeof text), 11);
  EXPECT_STREQ(text, "123456789.0");
  d = c.FindTxField(7, &len);
  QornLibClient::DecimalFieldToText(d, len, text, sizeof text);
  EXPECT_STREQ(text, "0.25");
  EXPECT_EQ(QornLibClient::FieldToDouble(d, len, '#', 9.0), 0.25);

  // Forty digits are too long for the text conversion, which gives the fallback although the text
  // is a valid number.
  std::string forty(40, '1');
  EXPECT_EQ(QornLibClient::FieldToDouble(U(forty.c_str()), 40, 's', 9.5), 9.5);
  EXPECT_EQ(QornLibClient::FieldToDouble(U("2.75"), 4, 's', 9.5), 2.75);
  EXPECT_EQ(QornLibClient::FieldToDouble(U(""), 0, 's', 9.5), 9.5);
  EXPECT_EQ(QornLibClient::FieldToDouble(U(""), 0, 'A', 9.5), 9.5);
  // Absent data under a numeric letter gives 0.0; the fallback does not apply here as it does to
  // the empty texts above.
  EXPECT_EQ(QornLibClient::FieldToDouble(nullptr, 0, 'i', 9.5), 0.0);
  u8 e[4] = {7, 0, 0, 0};
  EXPECT_EQ(QornLibClient::FieldToDouble(e, 4, 'E', 9.5), 7.0);
}

TEST(FieldConverters, PackedDateYears) {
  // Year bits 31 and 32 (two's complement -32) give 2036 and 1973.
  struct Row {
    u32 bits;
    i32 year;
  } rows[] = {{31, 2036}, {32, 1973}, {19, 2024}, {39, 1980}, {0, 2005}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bits);
    // From the top the word holds 6 bits of year, 4 of month, 5 of day, 5 of hour, 6 of minute and
    // 6 of second. The year is a signed offset from 2005: 19 gives 2024, and 39 is 39 - 64 = -25,
    // which gives 1980.
    u32 w = (r.bits << 26) | (3u << 22) | (5u << 17) | (14u << 12) | (7u << 6) | 9u;
    u8 b[4];
    lw::foundation::StoreU32(b, w);
    FieldValue v;
    QornLibClient::FieldToValue(b, 4, '.', &v);
    ASSERT_EQ(v.type, static_cast<u32>(kFvBrokenTime));
    EXPECT_EQ(v.subtype, static_cast<u32>(kFvsOleDate));
    BrokenDownTime t = v.GetBrokenTime();
    EXPECT_EQ(t.years_since_1900 + 1900, r.year);
    // The word stores March as 3, but the structure counts months from 0.
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.day, 5);
    EXPECT_EQ(t.hour, 14);
    EXPECT_EQ(t.minute, 7);
    EXPECT_EQ(t.second, 9);
    EXPECT_EQ(t.dst, -1);
    // Its bytes are the structure, wherever a reader looks for them.
    EXPECT_EQ(v.GetStoredBytes(), v.data);
    EXPECT_EQ(v.GetByteCount(), static_cast<i32>(sizeof(BrokenDownTime)));
  }
}

TEST(FieldConverters, ValuesByLetter) {
  FieldValue v;
  // Empty text is still a value, of type bytes and length 0, whereas a number without bytes
  // becomes null in the next case.
  QornLibClient::FieldToValue(U("abc"), 0, 's', &v);
  EXPECT_EQ(v.type, static_cast<u32>(kFvBytes));
  EXPECT_EQ(v.length, 0);
  QornLibClient::FieldToValue(U("abc"), 0, 'E', &v);
  EXPECT_EQ(v.type, static_cast<u32>(kFvNull));
  u8 three[3] = {0xFF, 0xFF, 0xFF};
  // Three bytes are widened without sign: FF FF FF is 16777215, not -1.
  QornLibClient::FieldToValue(three, 3, 'D', &v);
  EXPECT_EQ(v.GetLongRaw(), 0xFFFFFF);
  QornLibClient::FieldToValue(U("hey"), 3, 's', &v);
  EXPECT_STREQ(v.CStr(), "hey");
  v.SetLong(5);
  QornLibClient::FieldToValue(nullptr, 3, 's', &v);  // untouched
  EXPECT_EQ(v.GetLongRaw(), 5);
  // A typed value reads the same in its long form (0xEA) as in its short form ('j').
  const u8 typed[] = {0x00, 9, 4, 1, 0x2A, 0, 0, 0};
  for (u8 letter : {u8{'j'}, u8{0xEA}}) {
    QornLibClient::FieldToValue(typed, sizeof typed, letter, &v);
    EXPECT_EQ(v.type, static_cast<u32>(kFvLong));
    EXPECT_EQ(v.GetLongRaw(), 42);
  }

  f64 d = 12.34;
  // The last argument asks for a subtype. The same eight bytes become a date here and a plain
  // double further down, where it is 0.
  QornLibClient::FieldToValueAs(reinterpret_cast<u8*>(&d), 8, 'i', &v, kFvsOleDate);
  EXPECT_EQ(v.subtype, static_cast<u32>(kFvsOleDate));
  i64 amount = 123400;
  QornLibClient::FieldToValueAs(reinterpret_cast<u8*>(&amount), 8, 'I', &v, kFvsMoney);
  EXPECT_EQ(v.subtype, static_cast<u32>(kFvsMoney));
  EXPECT_EQ(v.GetLong64(), 123400);
  QornLibClient::FieldToValueAs(reinterpret_cast<u8*>(&d), 8, 'i', &v, 0);
  EXPECT_EQ(v.type, static_cast<u32>(kFvDouble));
  QornLibClient::FieldToValueAs(U("x"), 0, 'i', &v, 0);
  EXPECT_EQ(v.type, static_cast<u32>(kFvNull));

  RString s = QornLibClient::FieldToRString(U("text"), 4, 's');
  EXPECT_STREQ(s.GetText(), "text");
}

TEST(FieldConverters, GlobalIdentifiers) {
  u8 out[32];
  u8 id32[32];
  for (int i = 0; i < 32; ++i) id32[i] = static_cast<u8>(i);
  EXPECT_EQ(QornLibClient::FieldToGlobalId(id32, 32, '8', out), 1);
  EXPECT_EQ(std::memcmp(out, id32, 32), 0);
  // One byte short of the 32 is refused; the binary form is not padded.
  EXPECT_EQ(QornLibClient::FieldToGlobalId(id32, 31, '8', out), 0);
  const char* text = "1,2,3,4,5,6,7,8";
  ASSERT_EQ(QornLibClient::FieldToGlobalId(U(text), L(text), 's', out), 1);
  // The identifier is eight 32-bit words, so the last one starts at byte 7 * 4 = 28.
  EXPECT_EQ(lw::foundation::LoadI32(out + 28), 8);
  std::string long230(230, '1');
  EXPECT_EQ(QornLibClient::FieldToGlobalId(U(long230.c_str()), 230, 's', out), 0);

  // Eight numbers fill all words; six fill the last six behind two zeros; other counts fail.
  // Commas or dots may separate them, but not both in one text. Blanks may stand before a number
  // but not before a separator, and each number must fit a signed 32-bit word, so -2147483648
  // passes and 2147483648 fails.
  struct Row {
    const char* text;
    i32 ok;
    i32 out[8];
  } rows[] = {
      {"1,2,3,4,5,6,7,8", 1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"1.2.3.4.5.6.7.8", 1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"3,4,5,6,7,8", 1, {0, 0, 3, 4, 5, 6, 7, 8}},
      {"-1.2.3.4.5.6", 1, {0, 0, -1, 2, 3, 4, 5, 6}},
      {"1,2,3", 0, {}},
      {"1,2,3,4,5,6,7,8,9", 0, {}},
      {"1,2.3,4,5,6,7,8", 0, {}},
      {"1,2,3,4,5,6,7,2147483648", 0, {}},
      {"1,2,3,4,5,6,7,-2147483648", 1, {1, 2, 3, 4, 5, 6, 7, INT32_MIN}},
      {"1,,3,4,5,6", 0, {}},
      {" 1, -2,+3,\t4,5,6,7,8", 1, {1, -2, 3, 4, 5, 6, 7, 8}},
      {"1 ,2,3,4,5,6,7,8", 0, {}},
      {"1,2,3,4,5,6,7", 0, {}},
      {"1,2,3,4,5,6,7,99999999999", 0, {}},
      {"", 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Filled with 9 so that the two leading zeros of a six-number text prove to be written, not
    // left over.
    i32 o[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(ParseGlobalId(r.text, o), r.ok);
    if (r.ok) {
      for (int i = 0; i < 8; ++i) EXPECT_EQ(o[i], r.out[i]);
    }
  }
  i32 words[8];
  EXPECT_EQ(ParseGlobalId(nullptr, words), 0);
}

}  // namespace
