// Compact values: the code table read three ways, nibble decimals, truncation, and picture text.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;

std::vector<u8> WithDouble(u8 code, f64 d) {
  // Braces matter here: v{code} is one byte holding the code, while v(code) would be that many
  // zero bytes.
  std::vector<u8> v{code};
  u8 b[8];
  std::memcpy(b, &d, 8);
  v.insert(v.end(), b, b + 8);
  return v;
}

// Same layout for a 64-bit integer. The rows use it with code 17, whose integers are
// ten-thousandths: -15000 must read as the text -1.50.
std::vector<u8> WithI64(u8 code, i64 x) {
  std::vector<u8> v{code};
  u8 b[8];
  std::memcpy(b, &x, 8);
  v.insert(v.end(), b, b + 8);
  return v;
}

// One compact value and what the three readers must make of it. In the peek columns -1 means the
// output was not written, and a null asText means the text buffer was not written; an empty asText
// is a real result.
struct ValueRow {
  std::vector<u8> bytes;
  u32 type;          // expected FieldValue type after ReadCompactValue (0: left untouched)
  f64 number;        // for numbers
  const char* text;  // for texts
  i32 peekReturn;
  i32 peekKind;
  i32 peekLength;
  i32 textReturn;
  const char* asText;
};

// Codes are hexadecimal in Bytes(...) but decimal in WithDouble and WithI64, so 17 there is 11 in
// hex. Rows with code 16 hex hold packed digits, low nibble first: 21 43 65 87 is 12345678. Peek
// returns 0 for them.
std::vector<ValueRow> Table() {
  return {
      {Bytes("00"), kFvNull, 0, nullptr, 0, -1, -1, 0, nullptr},
      {Bytes("FD"), kFvNull, 0, nullptr, 1, -1, 0, 1, ""},
      {Bytes("01 FF"), kFvLong, 255, nullptr, 1, 4, 1, 1, "255"},
      {Bytes("02 34 12"), kFvLong, 0x1234, nullptr, 1, 4, 2, 1, "4660"},
      {Bytes("04 FE FF FF FF"), kFvLong, -2, nullptr, 1, 4, 4, 1, "-2"},
      {WithDouble(16, 1.5), kFvDouble, 1.5, nullptr, 1, 3, 8, 1, "1.500000"},
      {WithI64(17, -15000), kFvLong64, -15000, nullptr, 1, 6, 8, 1, "-1.50"},
      {WithI64(17, -5000), kFvLong64, -5000, nullptr, 1, 6, 8, 1, "-0.50"},
      {WithDouble(18, 45000.0), kFvDouble, 45000.0, nullptr, 1, 5, 8, 1, "2023-03-15"},
      {Bytes("13"), kFvLong, 0, nullptr, 1, 4, 4, 1, "0"},
      {Bytes("14"), kFvLong, 1, nullptr, 1, 4, 4, 1, "1"},
      {Bytes("15"), kFvLong, -1, nullptr, 1, 4, 4, 1, "-1"},
      {Bytes("16 A5"), kFvDouble, 5.0, nullptr, 0, -1, -1, 1, "5"},
      {Bytes("16 21 3B"), kFvDouble, -12.3, nullptr, 0, -1, -1, 1, "-12.3"},
      {Bytes("16 21 B3"), kFvDouble, -123.0, nullptr, 0, -1, -1, 1, "-123"},
      {Bytes("16 C1 32"), kFvDouble, 1.23, nullptr, 0, -1, -1, 1, "1.23"},
      {Bytes("16 21 43 65 87"), kFvDouble, 12345678.0, nullptr, 0, -1, -1, 1, "12345678"},
      {Bytes("20 03 00 00 00 'abc'"), kFvBytes, 0, "abc", 1, 2, 3, 1, "abc"},
      {Bytes("21"), kFvBytes, 0, "", 1, 2, 0, 1, ""},
      {Bytes("22 03 'abc'"), kFvBytes, 0, "abc", 1, 2, 3, 1, "abc"},
      {Bytes("FF"), 0, 0, nullptr, 2, -1, -1, 2, nullptr},
      {Bytes("07"), kFvNull, 0, nullptr, 0, -1, -1, 0, nullptr},
  };
}

TEST(CompactValueTest, EveryCodeReadsAsValuePeekAndText) {
  for (const ValueRow& row : Table()) {
    SCOPED_TRACE(rectest::Hex(row.bytes));
    // Each value sits alone in a block of its exact size, so any read past it shows in the ASan build.
    std::vector<u8> buf(row.bytes);
    const u8* end = buf.data() + buf.size();

    FieldValue v;
    // A known text goes in first, so the FF row, with type 0, can show that the reader left the
    // value alone.
    v.SetString("untouched");
    const u8* p = buf.data();
    QornLibClient::ReadCompactValue(&p, end, &v);
    // A row is one whole value, so the cursor must end up behind it. Code 07 reads as null and
    // takes just its own byte, which is the end there too.
    EXPECT_EQ(p, row.type == kFvNull && buf[0] == 7 ? buf.data() + 1 : end);
    if (row.type == 0) {
      EXPECT_STREQ(v.CStr(), "untouched");
    } else {
      EXPECT_EQ(v.type, row.type);
      if (row.text) {
        EXPECT_STREQ(v.CStr(), row.text);
        EXPECT_EQ(v.subtype, kFvsText);
      } else if (row.type == kFvLong) {
        EXPECT_EQ(v.GetLongRaw(), static_cast<i32>(row.number));
      } else if (row.type == kFvLong64) {
        EXPECT_EQ(v.GetLong64(), static_cast<i64>(row.number));
        EXPECT_EQ(v.subtype, kFvsMoney);
      } else if (row.type == kFvDouble) {
        EXPECT_DOUBLE_EQ(v.GetDoubleRaw(), row.number);
        EXPECT_EQ(v.subtype, buf[0] == 18 ? kFvsOleDate : kFvsFloat);
      }
    }

    p = buf.data();
    const u8* data = nullptr;
    i32 length = -1;
    i32 kind = -1;
    EXPECT_EQ(QornLibClient::PeekCompactValue(&p, end, &data, &length, &kind), row.peekReturn);
    EXPECT_EQ(kind, row.peekKind);
    EXPECT_EQ(length, row.peekLength);
    // Restricted to four-byte results, since LoadI32 would run past the one- and two-byte ones.
    // Codes 13 to 15 hex have no payload, so for them data must point at four bytes outside the
    // value.
    if (row.peekKind == 4 && row.peekLength == 4) {
      EXPECT_EQ(lw::foundation::LoadI32(data), static_cast<i32>(row.number));
    }
    if (row.peekKind == 2) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), row.text);
    }

    char text[32];
    // The fill tells an untouched buffer from an empty text: FD returns 1 and writes "", while 00
    // returns 0 and FF returns 2 without writing.
    std::memset(text, '#', sizeof text);
    p = buf.data();
    EXPECT_EQ(QornLibClient::CompactValueToText(&p, end, text, sizeof text), row.textReturn);
    if (row.asText) {
      EXPECT_STREQ(text, row.asText);
    } else {
      EXPECT_EQ(text[0], '#');  // untouched
    }
  }
}

TEST(CompactValueTest, TruncatedValuesAreNeverReadPastTheirEnd) {
  for (const ValueRow& row : Table()) {
    for (size_t n = 1; n < row.bytes.size(); ++n) {
      SCOPED_TRACE(rectest::Hex(row.bytes) + " cut to " + std::to_string(n));
      std::vector<u8> buf(row.bytes.begin(), row.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      const u8* end = buf.data() + n;
      FieldValue v;
      // Starts as a number so that the null below must come from the reader.
      v.SetLong(9);
      const u8* p = buf.data();
      QornLibClient::ReadCompactValue(&p, end, &v);
      EXPECT_EQ(v.type, kFvNull);
      EXPECT_EQ(p, end);
      p = buf.data();
      // Peek refuses a cut value and leaves the cursor at its code, where ReadCompactValue above
      // used up the rest. The text call below relies on that, as it starts from the same p.
      EXPECT_EQ(QornLibClient::PeekCompactValue(&p, end, nullptr, nullptr, nullptr), 0);
      EXPECT_EQ(p, buf.data());
      char text[8] = "same";
      EXPECT_EQ(QornLibClient::CompactValueToText(&p, end, text, sizeof text), 0);
      EXPECT_STREQ(text, "same");
    }
  }
  // A text whose length word claims far more than there is.
  std::vector<u8> lying = Bytes("20 FF FF FF 7F 'ab'");
  // The length word is 0x7FFFFFFF, the largest i32, with two bytes behind it. A bound check that
  // added the five bytes of code and length in 32 bits would overflow.
  const u8* p = lying.data();
  FieldValue v;
  QornLibClient::ReadCompactValue(&p, lying.data() + lying.size(), &v);
  EXPECT_EQ(v.type, kFvNull);
}

TEST(CompactValueTest, TextIsCutToTheBuffer) {
  std::vector<u8> buf = Bytes("20 0A 00 00 00 '0123456789'");
  char text[5];
  const u8* p = buf.data();
  // Five bytes hold four characters and the NUL. The cut still counts as success, and the cursor
  // passes all ten characters, ready for a following value.
  EXPECT_EQ(QornLibClient::CompactValueToText(&p, buf.data() + buf.size(), text, sizeof text), 1);
  EXPECT_STREQ(text, "0123");
  EXPECT_EQ(p, buf.data() + buf.size());
}

// A picture shapes integers, money and dates: 125000 ten-thousandths under #.00 is 12.50, and Z
// turns zero into an empty text, still with result 1. A null or empty picture gives the plain
// text.
TEST(CompactValueTest, PictureText) {
  struct Case {
    std::vector<u8> bytes;
    const char* picture;
    const char* expected;
  } cases[] = {
      {Bytes("04 87 D6 12 00"), "T#", "1,234,567"},
      {Bytes("04 79 29 ED FF"), "T#", "-1,234,567"},
      {Bytes("04 E7 03 00 00"), "T#", "999"},
      {WithI64(17, 125000), "#.00", "12.50"},
      {WithI64(17, -15000), "#.00", "-1.50"},
      {Bytes("04 00 00 00 00"), "Z", ""},
      {Bytes("04 05 00 00 00"), "Z", "5"},
      {WithI64(17, 0), "Z", ""},
      {Bytes("04 87 D6 12 00"), "", "1234567"},
      {Bytes("04 87 D6 12 00"), nullptr, "1234567"},
      {Bytes("04 07 00 00 00"), "# kg", "7 kg"},
      {WithDouble(18, 45000.0), "dd.MM.yyyy", "15.03.2023"},
      {WithDouble(16, 2.5), "#.00", "2.500000"},  // no picture for doubles: plain text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rectest::Hex(c.bytes) + " " + (c.picture ? c.picture : "(null)"));
    char out[32];
    const u8* p = c.bytes.data();
    EXPECT_EQ(QornLibClient::CompactValueToPictureText(&p, c.bytes.data() + c.bytes.size(), out, sizeof out,
                                                       c.picture),
              1);
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
  }
}

}  // namespace
