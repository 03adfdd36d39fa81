// The wire format in both directions: golden byte vectors for every writer and every field type, the
// number and length boundaries, frame consistency under random writer sequences, and every truncated
// or malformed field ending the walk without reading outside the bytes.
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime_types.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;
using rectest::Hex;

// n must not be negative: the cast to size_t would turn -1 into an enormous length.
std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// Gives the text as hex so that a row can append it to its golden string, which Bytes then parses
// back. This keeps the 127- and 128-byte texts out of the table.
std::string HexOfText(const std::string& s) {
  return Hex(reinterpret_cast<const u8*>(s.data()), s.size());
}

// Holds 32 bytes, not sixteen. Each byte is its index plus one, so a copy that starts late, stops
// early or swaps bytes shows up in the hex. Rows pass a prefix of it as raw field data.
const u8 kSixteen[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// The same 32 bytes as text. It must change together with kSixteen, since Head cuts the expected
// bytes from here while the writers read the array.
const char* const kSixteenHex =
    "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20";

// A byte takes two digits and a space, and the last space is dropped, so n bytes need 3n - 1
// characters: Head(4) is the first 11, "01 02 03 04". The argument must lie in 1 to 32. Zero would
// wrap to the largest size_t and return the whole string, and more than 32 still gives only 32
// bytes.
std::string Head(int bytes) { return std::string(kSixteenHex).substr(0, static_cast<size_t>(bytes) * 3 - 1); }

// One writer call and the bytes it must append. The expected string goes through Bytes, so pairs
// of hex digits stand for bytes and a quoted run stands for its characters.
struct WriteRow {
  const char* name;
  std::function<void(QornLibClient&)> write;
  std::string fields;  // hex of the bytes behind the "DATS" header
};

// Each row runs on a fresh client with one open record, so rows can't influence each other. The
// lambdas capture st, s127 and s128 by reference, so these must outlive the loop that calls them.
TEST(RecordWriters, GoldenBytes) {
  // The parts all differ, so a swapped pair would show. In the AddTime row 2024 is E8 07, hour 14
  // is 0E and 123 milliseconds are 7B 00. The four-byte form has no milliseconds: the text
  // "2024|03|05|14|07|09" gives the same bytes as this value.
  SystemTime st;
  st.year = 2024;
  st.month = 3;
  st.day = 5;
  st.hour = 14;
  st.minute = 7;
  st.second = 9;
  st.milliseconds = 123;
  std::string s127 = Repeat('a', 127), s128 = Repeat('b', 128);
  // A number above 255 sets the letter's high bit and takes four little-endian bytes: 'E' is 45
  // for 255 and C5 for 256. Text up to 127 bytes takes 't' with one length byte, and from 128 on
  // 's' with four. Null data is written as length 0, but the length passed in still picks the
  // letter, so null with 200 gives 73 and not 74. Decimals pack two digits to a byte and fill an
  // odd last half with 0: 123.45 becomes 12 34 50.
  const std::vector<WriteRow> rows = {
      {"AddLong narrow", [](QornLibClient& c) { c.AddLong(3, 1); }, "45 03 01 00 00 00"},
      {"AddLong 255", [](QornLibClient& c) { c.AddLong(255, 1); }, "45 FF 01 00 00 00"},
      {"AddLong 256", [](QornLibClient& c) { c.AddLong(256, 1); }, "C5 00 01 00 00 01 00 00 00"},
      {"AddLong 300", [](QornLibClient& c) { c.AddLong(300, 1); }, "C5 2C 01 00 00 01 00 00 00"},
      {"AddString short", [](QornLibClient& c) { c.AddString(5, (const u8*)"abc", 3); }, "74 05 03 'abc'"},
      {"AddString compact off",
       [](QornLibClient& c) {
         // With compact text off, even three bytes take the 's' form with its four-byte length,
         // where the default would give 't'.
         c.SetCompactText(0);
         c.AddString(5, (const u8*)"abc", 3);
       },
       "73 05 03 00 00 00 'abc'"},
      {"AddString wide", [](QornLibClient& c) { c.AddString(256, (const u8*)"abc", 3); },
       "F4 00 01 00 00 03 'abc'"},
      {"AddString 127", [&](QornLibClient& c) { c.AddString(5, (const u8*)s127.data(), 127); },
       "74 05 7F " + HexOfText(s127)},
      {"AddString 128", [&](QornLibClient& c) { c.AddString(5, (const u8*)s128.data(), 128); },
       "73 05 80 00 00 00 " + HexOfText(s128)},
      {"AddString 128 wide", [&](QornLibClient& c) { c.AddString(300, (const u8*)s128.data(), 128); },
       "F3 2C 01 00 00 80 00 00 00 " + HexOfText(s128)},
      {"AddString null data", [](QornLibClient& c) { c.AddString(5, nullptr, 3); }, "74 05 00"},
      {"AddString negative", [](QornLibClient& c) { c.AddString(5, (const u8*)"x", -1); }, "74 05 00"},
      {"AddString null long", [](QornLibClient& c) { c.AddString(5, nullptr, 200); }, "73 05 00 00 00 00"},
      {"AddCString null", [](QornLibClient& c) { c.AddCString(6, nullptr); }, "74 06 00"},
      {"AddWideString", [](QornLibClient& c) { c.AddWideString(6, u"a\u00e9\u20ac\U0001F600"); },
       "74 06 0A 61 C3 A9 E2 82 AC F0 9F 98 80"},
      {"AddNull", [](QornLibClient& c) { c.AddNull(7); }, "41 07"},
      {"AddNull wide", [](QornLibClient& c) { c.AddNull(256); }, "C1 00 01 00 00"},
      {"AddByte", [](QornLibClient& c) { c.AddByte(2, 0xAB); }, "42 02 AB"},
      {"AddLongPair", [](QornLibClient& c) { c.AddLongPair(4, 1, 2); }, "49 04 01 00 00 00 02 00 00 00"},
      {"AddInt64", [](QornLibClient& c) { c.AddInt64(4, 1, 2); }, "65 04 01 00 00 00 02 00 00 00"},
      {"AddInt64 wide", [](QornLibClient& c) { c.AddInt64(256, 1, 2); },
       "E5 00 01 00 00 01 00 00 00 02 00 00 00"},
      {"AddDouble", [](QornLibClient& c) { c.AddDouble(9, 1.0); }, "69 09 00 00 00 00 00 00 F0 3F"},
      {"AddFourLongs -1", [](QornLibClient& c) { c.AddFourLongs(-1, kSixteen); }, "51 FF " + Head(16)},
      {"AddFourLongs 255", [](QornLibClient& c) { c.AddFourLongs(255, kSixteen); }, "51 FF " + Head(16)},
      {"AddFourLongs 256", [](QornLibClient& c) { c.AddFourLongs(256, kSixteen); },
       "D1 00 01 00 00 " + Head(16)},
      {"AddTwentyFourBytes", [](QornLibClient& c) { c.AddTwentyFourBytes(1, kSixteen); }, "59 01 " + Head(24)},
      {"AddEightLongs", [](QornLibClient& c) { c.AddEightLongs(9, kSixteen); }, "38 09 " + Head(32)},
      {"AddField3EightLongs", [](QornLibClient& c) { c.AddField3EightLongs(kSixteen); }, "38 03 " + Head(32)},
      {"AddField15TwelveBytes", [](QornLibClient& c) { c.AddField15TwelveBytes(kSixteen); }, "4D 0F " + Head(12)},
      {"AddField s", [](QornLibClient& c) { c.AddField(1, 's', "ab", 2); }, "73 01 02 00 00 00 'ab'"},
      {"AddField !", [](QornLibClient& c) { c.AddField(7, '!', kSixteen, 10); },
       "21 07 00 00 00 12 00 00 00 " + Head(10)},
      {"AddField E wide", [](QornLibClient& c) { c.AddField(300, 'E', "\x01\0\0\0", 4); },
       "C5 2C 01 00 00 01 00 00 00"},
      {"AddField i wide", [](QornLibClient& c) { c.AddField(300, 'i', kSixteen, 8); }, "E9 2C 01 00 00 " + Head(8)},
      {"AddField y wide", [](QornLibClient& c) { c.AddField(300, 'y', kSixteen, 15); }, "F9 2C 01 00 00 " + Head(15)},
      {"AddField . wide", [](QornLibClient& c) { c.AddField(300, '.', kSixteen, 4); }, "AE 2C 01 00 00 " + Head(4)},
      {"AddField e wide", [](QornLibClient& c) { c.AddField(300, 'e', kSixteen, 8); }, "E5 2C 01 00 00 " + Head(8)},
      {"AddField r wide", [](QornLibClient& c) { c.AddField(300, 'r', "hi", 2); },
       "F2 2C 01 00 00 02 00 00 00 'hi'"},
      {"AddField t", [](QornLibClient& c) { c.AddField(4, 't', "hi", 2); }, "74 04 02 'hi'"},
      {"AddField 8 narrow", [](QornLibClient& c) { c.AddField(4, '8', kSixteen, 32); }, "38 04 " + Head(32)},
      {"AddFieldFromText E", [](QornLibClient& c) { c.AddFieldFromText(2, 'E', "-42", 3); },
       "45 02 D6 FF FF FF"},
      {"AddFieldFromText y", [](QornLibClient& c) { c.AddFieldFromText(1, 'y', "2024|03|05|14|07|09", 19); },
       "2E 01 C9 E1 CA 4C"},
      {"AddFieldFromText other", [](QornLibClient& c) { c.AddFieldFromText(1, 'Q', "abc", 3); }, "74 01 03 'abc'"},
      {"AddDecimalText -12.5", [](QornLibClient& c) { c.AddDecimalText(5, "-12.5"); }, "23 8A 05 12 50"},
      {"AddDecimalText long form", [](QornLibClient& c) { c.AddDecimalText(5, "123456789"); },
       "23 29 04 05 12 34 56 78 90"},
      {"AddDecimalText wide", [](QornLibClient& c) { c.AddDecimalText(300, "1.5"); }, "23 41 2C 01 00 00 15"},
      {"AddDecimalText no digits", [](QornLibClient& c) { c.AddDecimalText(5, ""); }, "23 00 05 00"},
      {"AddDecimal 2.5", [](QornLibClient& c) { c.AddDecimal(5, 2.5); }, "23 01 05 25"},
      {"AddDecimal 3.0", [](QornLibClient& c) { c.AddDecimal(5, 3.0); }, "23 01 05 30"},
      {"AddScaledDecimal 123.45", [](QornLibClient& c) { c.AddScaledDecimal(5, 12345, 100); },
       "23 13 05 12 34 50"},
      {"AddScaledDecimal -0.05", [](QornLibClient& c) { c.AddScaledDecimal(5, -5, 100); }, "23 89 05 00 50"},
      {"AddScaledDecimal 2.", [](QornLibClient& c) { c.AddScaledDecimal(5, 7, 3); }, "23 01 05 20"},
      {"AddDateTime", [&](QornLibClient& c) { c.AddDateTime(1, &st); }, "2E 01 C9 E1 CA 4C"},
      {"AddDateTime wide", [&](QornLibClient& c) { c.AddDateTime(256, &st); }, "AE 00 01 00 00 C9 E1 CA 4C"},
      {"AddTime", [&](QornLibClient& c) { c.AddTime(1, &st); },
       "79 01 E8 07 03 05 0E 07 09 7B 00 'UTC' 00 00 00"},
      {"AddTime wide", [&](QornLibClient& c) { c.AddTime(256, &st); },
       "F9 00 01 00 00 E8 07 03 05 0E 07 09 7B 00 'UTC' 00 00 00"},
      {"AddTypedValue double",
       [](QornLibClient& c) {
         // The length byte 0C counts what follows it: four bytes that describe the value, then the
         // eight of the double, 12 in total. The 46 among them is the field number, 70, as the
         // reader table's "j" row confirms.
         FieldValue v;
         v.SetDouble(2.5);
         c.AddTypedValue(&v);
       },
       "6A 0C 00 46 28 02 00 00 00 00 00 00 04 40"},
      {"AddTypedValue money subtype 2 bytes",
       [](QornLibClient& c) {
         // The subtype does not fit one byte here, so the byte behind the length is 04 instead of
         // 00 and the subtype takes two bytes. That makes the length 13 (0D) instead of 12. The
         // amount 10000 follows as 10 27 and six zero bytes.
         FieldValue v;
         v.SetMoney(10000);
         c.AddTypedValue(&v);
       },
       "6A 0D 04 46 08 04 01 10 27 00 00 00 00 00 00"},
      {"AddStreamMagic", [](QornLibClient& c) { c.AddStreamMagic(); }, "'QORN'"},
  };
  for (const WriteRow& row : rows) {
    // Names the row in a failure message, since the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(row.name);
    QornLibClient c;
    c.StartRecord("DATS");
    row.write(c);
    // A refused field writes nothing and only marks the client, so this tells a refusal apart from
    // wrong bytes.
    EXPECT_EQ(c.GetWriteFault(), 0u);
    // The expected side goes through Bytes and back through Hex, so both sides have the same
    // spelling and a mismatch prints as readable hex.
    EXPECT_EQ(Hex(rectest::TxFields(c)), Hex(Bytes(row.fields)));
    // The stream magic does not update the record length, so the length word and the bytes written
    // differ after that row alone.
    if (std::string(row.name) != "AddStreamMagic") {
      EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 4), static_cast<u32>(c.GetTxLength()));
    }
  }
}

// Follows both length words through one buffer. The record's word counts its tag and itself, so an
// empty record has length 8. A sub-record costs nine bytes, '+' with tag and length, but its own
// word leaves out the '+': with the four-byte text it is 12, while the record is 8 + 9 + 4 = 21
// (15 hex).
TEST(RecordWriters, FrameAndSubRecords) {
  QornLibClient c;
  c.StartRecord("DATS");
  EXPECT_EQ(Hex(rectest::TxBytes(c)), Hex(Bytes("'DATS' 08 00 00 00")));
  c.OpenSubRecord("COLD");
  c.AddString(3, reinterpret_cast<const u8*>("x"), 1);
  EXPECT_EQ(Hex(rectest::TxBytes(c)), Hex(Bytes("'DATS' 15 00 00 00 2B 'COLD' 0C 00 00 00 74 03 01 'x'")));
  c.AddLong(4, 1);  // still inside the sub-record
  // The sub-record's length word sits at offset 13: eight bytes of record header, the '+' and the
  // four-byte tag. The long adds six bytes, so it goes from 12 to 18 and the record from 21 to 27.
  EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 13), 18u);
  EXPECT_EQ(c.GetTxRecordLength(), 27);
  c.CloseSubRecord();
  c.AddByte(5, 1);
  // After the close only the outer length may grow: the sub-record stays at 18 while the
  // three-byte field takes the record from 27 to 30.
  EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 13), 18u);
  EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 4), 30u);
  // The stream magic closes the sub-record and leaves the record length alone.
  c.OpenSubRecord("SUB1");
  c.AddStreamMagic();
  // The magic left the length word behind, and the next ordinary writer brings it level with the
  // bytes written again, the magic included.
  c.AddByte(6, 2);
  EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 4), static_cast<u32>(c.GetTxLength()));
  // A second record starts behind the first; the first keeps its length.
  u32 firstLength = static_cast<u32>(c.GetTxLength());
  c.StartRecord("NEXT");
  c.AddByte(1, 1);
  EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 4), firstLength);
  // Counts from the start of the current record, not of the buffer: 8 for the header and 3 for the
  // byte field.
  EXPECT_EQ(c.GetTxRecordLength(), 11);
  // Short tags are padded, never read past their end.
  QornLibClient d;
  // The literal holds only three bytes with its NUL, fewer than the four of a tag, so a blind
  // four-byte copy would read past it.
  d.StartRecord("AB");
  EXPECT_EQ(Hex(rectest::TxBytes(d)), Hex(Bytes("41 42 00 00 08 00 00 00")));
}

// A field the reader could not take back must not reach the buffer, because one bad field ends the
// walk and hides those behind it.
TEST(RecordWriters, UndecodableFieldsAreRefused) {
  // Letters with no wide form, fixed letters with a wrong size: nothing written, the client marked.
  const std::vector<std::function<void(QornLibClient&)>> bad = {
      [](QornLibClient& c) { c.AddField(300, '8', kSixteen, 32); },
      [](QornLibClient& c) { c.AddField(300, '0', kSixteen, 4); },
      [](QornLibClient& c) { c.AddField(3, 'E', kSixteen, 3); },
      [](QornLibClient& c) { c.AddField(3, 'q', kSixteen, 3); },
      [](QornLibClient& c) { c.AddField(3, '#', kSixteen, 2); },
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    QornLibClient c;
    c.StartRecord("DATS");
    bad[i](c);
    // Only the eight-byte header is there: the check comes before the first byte of the field is
    // written, so no half field is left.
    EXPECT_EQ(c.GetTxLength(), 8);
    // Masked, so the test requires this bit without ruling out others in the fault word.
    EXPECT_EQ(c.GetWriteFault() & QornLibClient::kFaultBadField, QornLibClient::kFaultBadField);
    // The fault sticks. This field is valid on its own, yet it adds nothing once the client is
    // marked.
    c.AddLong(1, 1);
    EXPECT_EQ(c.GetTxLength(), 8);
  }
}

// Covers the edges of reference decoding. Code points around 127/128, 2047/2048 and 65535/65536
// step from one to four UTF-8 bytes. Surrogates and values above 1114111 become the replacement
// character EF BF BD, and zero yields nothing. Names match in either case. A reference that can't
// be decoded loses its '&' or '&#' and keeps the rest, so "&lt" without a semicolon gives "lt",
// while a numeric one needs no semicolon.
TEST(RecordWriters, XmlTextIsUnescaped) {
  struct Row {
    const char* in;
    // Picks the writer. Only the attribute writer decodes &quot;, while the text writer drops the
    // '&' and leaves "quot;".
    bool attribute;
    std::string out;
  } rows[] = {
      {"a&lt;b&#x41;", false, "a<bA"},
      {"x&#65;", false, "xA"},
      {"&#233;&#8364;&#128512;", false, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"&#127&#128&#2047&#2048&#65535&#65536", false,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80"},
      {"&#1114111;&#1114112;", false, "\xF4\x8F\xBF\xBF\xEF\xBF\xBD"},
      {"&#55296;&#99999999999999999999;x", false, "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"&#0;&#;a&#b", false, ";ab"},
      {"&quot;", false, "quot;"},
      {"&quot;", true, "\""},
      {"&AMP;&Gt;", false, "&>"},
      {"&#xe9;&#x20AC;&#x1F600", false, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"&#x0;z", false, "z"},
      {"&#xD800;", false, "\xEF\xBF\xBD"},
      {"&#xFFFFFFFFFFFF;", false, "\xEF\xBF\xBD"},
      {"a&", false, "a"},
      {"&lt", false, "lt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    QornLibClient c;
    c.StartRecord("DATS");
    const u8* in = reinterpret_cast<const u8*>(r.in);
    // strlen leaves out the NUL, so a row such as "a&" or "&lt" checks a reference cut off by the
    // end of the input.
    i32 n = static_cast<i32>(std::strlen(r.in));
    if (r.attribute) {
      c.AddXmlAttributeText(2, in, n);
    } else {
      c.AddXmlText(2, in, n);
    }
    i32 len = 0;
    // Looks the field up by number instead of comparing raw bytes, so the row need not know which
    // text form was chosen.
    const u8* d = c.FindTxField(2, &len);
    // Must stop the test here, because the next line builds a string from the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(len)), r.out);
    // The final text may be shorter than the input, so this checks that the record length counts
    // the unescaped bytes and not the n passed in.
    EXPECT_EQ(rectest::Le32(c.GetTxBuffer() + 4), static_cast<u32>(c.GetTxLength()));
    EXPECT_LE(len, n);  // unescaping never makes a text longer
  }
}

// The contents run from the stream's current position to its end, so the six bytes of "header"
// stay out. A null stream adds no field at all, not even an empty one: field 5 is missing from the
// expected bytes.
TEST(RecordWriters, FileContentsBecomeOneField) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("headerBODY", f);
  // Besides skipping "header", this call is required by C between writing to a stream and reading
  // from it.
  std::fseek(f, 6, SEEK_SET);
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddFileContents(4, f);
  c.AddFileContents(5, nullptr);
  std::fclose(f);
  EXPECT_EQ(Hex(rectest::TxFields(c)), Hex(Bytes("74 04 04 'BODY'")));
}

// ---- Reading ----

struct ReadRow {
  const char* name;
  // Same notation as the writer rows, one whole field from its letter to its last byte. The
  // truncation test relies on this: a proper prefix must never be a complete field.
  std::string bytes;
  u32 id;
  // The type as the reader reports it, not always the byte on the wire. 't' comes back as 's' and
  // wide letters without their high bit, but a 'j' with a wide length stays 0xEA.
  u8 type;
  i32 length;
  // Counted from the field's first byte: 2 behind a narrow number, 5 behind a wide one, and 4 more
  // for an 's' length (6 and 9). For '#' it is 1, because the number is part of the data there.
  i32 dataOffset;  // -1: data output unchanged
  u32 valueType;   // 0: no value set
  u32 valueSubtype;
};

// Marks a row whose value subtype is not compared.
const u32 kAny = 0xFFFFFFFFu;

// Shared by the golden, truncation and copy tests, so a new row is also cut at each length and
// copied under two new numbers. Any exception it needs belongs in those tests too.
std::vector<ReadRow> ReadRows() {
  // The length 14 hex is 20: tag and length take 8, then come fields of 6, 2 and 3 bytes and one
  // '-' pad byte.
  std::string rec20 = "'EMBD' 14 00 00 00 45 01 07 00 00 00 41 02 42 03 09 2D";
  // Some lengths count their own header. In '!' the word covers number and length, so six data
  // bytes give 8 + 6 = 14 (0E). In '*' it covers itself but not the letter: 4 for the word, 14 for
  // the text item and 7 for the marked field make 25 (19 hex). The '-' row expects 123 and no data
  // because the reader leaves both outputs alone, so it must match the starting values in
  // GoldenFields.
  return {
      {"t", "74 05 03 'abc'", 5, 's', 3, 3, kFvBytes, 0},
      {"wide t", "F4 00 01 00 00 03 'abc'", 256, 's', 3, 6, kFvBytes, 0},
      {"s", "73 01 02 00 00 00 'ab'", 1, 's', 2, 6, kFvBytes, 0},
      {"wide s", "F3 2C 01 00 00 02 00 00 00 'ab'", 300, 's', 2, 9, kFvBytes, 0},
      {"r", "72 05 02 00 00 00 'hi'", 5, 'r', 2, 6, kFvBytes, 263},
      {"wide r", "F2 2C 01 00 00 02 00 00 00 'hi'", 300, 'r', 2, 9, kFvBytes, 263},
      {"A", "41 07", 7, 'A', 0, 2, kFvNull, kAny},
      {"B", "42 07 AB", 7, 'B', 1, 2, kFvBytes, 0},
      {"E", "45 03 01 00 00 00", 3, 'E', 4, 2, kFvLong, kAny},
      {"wide E", "C5 2C 01 00 00 01 00 00 00", 300, 'E', 4, 5, kFvLong, kAny},
      {"I", "49 04 01 00 00 00 02 00 00 00", 4, 'I', 8, 2, kFvBytes, 0},
      {"Q wide", "D1 00 01 00 00 " + Head(16), 256, 'Q', 16, 5, kFvBytes, 0},
      {"Z", "5A 01 " + Head(25), 1, 'Z', 25, 2, kFvBytes, 0},
      {"e", "65 04 " + Head(8), 4, 'e', 8, 2, kFvLong64, kAny},
      {"wide e", "E5 2C 01 00 00 " + Head(8), 300, 'e', 8, 5, kFvLong64, kAny},
      {"1", "31 02 " + Head(8), 2, '1', 8, 2, kFvLong64, kAny},
      {"i", "69 09 00 00 00 00 00 00 F0 3F", 9, 'i', 8, 2, kFvDouble, kAny},
      {"wide i", "E9 2C 01 00 00 00 00 00 00 00 00 F0 3F", 300, 'i', 8, 5, kFvDouble, kAny},
      {"0", "30 02 01 00 00 00", 2, '0', 4, 2, kFvLong, kAny},
      {"2", "32 02 " + Head(16), 2, '2', 16, 2, kFvBytes, kAny},
      {"8", "38 02 " + Head(32), 2, '8', 32, 2, kFvBytes, 518},
      {".", "2E 01 C9 E1 CA 4C", 1, '.', 4, 2, kFvBrokenTime, kAny},
      {"wide .", "AE 00 01 00 00 C9 E1 CA 4C", 256, '.', 4, 5, kFvBrokenTime, kAny},
      {"y", "79 01 E8 07 03 05 0E 07 09 7B 00 'UTC' 00 00 00", 1, 'y', 15, 2, kFvSystemTime, kAny},
      {"wide y", "F9 00 01 00 00 E8 07 03 05 0E 07 09 7B 00 'UTC' 00 00 00", 256, 'y', 15, 5, kFvSystemTime, kAny},
      {"# short", "23 8A 05 12 50", 5, '#', 4, 1, 0, 0},
      {"# long", "23 29 04 05 12 34 56 78 90", 5, '#', 8, 1, 0, 0},
      {"# wide", "23 41 2C 01 00 00 15", 300, '#', 6, 1, 0, 0},
      {"j", "6A 0C 00 46 28 02 00 00 00 00 00 00 04 40", 70, 'j', 12, 2, kFvDouble, 2},
      {"j wide length", "EA 0C 00 00 00 00 46 28 02 00 00 00 00 00 00 04 40", 70, 0xEA, 12, 5, kFvDouble, 2},
      {"j bytes", "6A 08 05 2C 01 80 07 01 'ab'", 300, 'j', 8, 2, kFvBytes, 263},
      {"+", "2B " + rec20, wire::kIdEmbedded, '+', 20, 1, 0, 0},
      {"!", "21 07 00 00 00 0E 00 00 00 " + Head(6), 7, '!', 6, 9, 0, 0},
      {"$", "24 45 07 01 00 00 00", wire::kIdPrefixed, 'E', 4, 3, kFvLong, kAny},
      {"*", "2A 19 00 00 00 02 0C 'StartAddress' 01 30 C8 B0 B1 B2 B3", 200, '0', 4, 22, kFvLong, kAny},
      {"-", "2D", 0, '-', 123, -1, 0, 0},
  };
}

// Each case's bytes in a block of exactly their size, so any read beyond them is caught by ASan.
std::unique_ptr<u8[]> Exact(const std::vector<u8>& v) {
  // An empty input still gets a block of one byte, and the copy is skipped because data() of an
  // empty vector may be null.
  std::unique_ptr<u8[]> p(new u8[v.size() ? v.size() : 1]);
  if (!v.empty()) std::memcpy(p.get(), v.data(), v.size());
  return p;
}

TEST(RecordReader, GoldenFields) {
  // The value output is optional. The position, number, type, length and data must come out the
  // same whether it is asked for or not.
  for (bool withValue : {true, false})
  for (const ReadRow& r : ReadRows()) {
    SCOPED_TRACE(std::string(r.name) + (withValue ? " with value" : ""));
    std::vector<u8> v = Bytes(r.bytes);
    auto buf = Exact(v);
    const u8* p = buf.get();
    const u8* end = p + v.size();
    // Starting values that differ from what the rows expect, so an output the reader failed to set
    // is noticed. The '-' row is the exception and expects its length to stay 123.
    u32 id = 999;
    const u8* data = nullptr;
    i32 length = 123;
    u8 type = 0;
    FieldValue value;
    ByteRange span;
    QornLibClient::NextField(&p, end, &id, &data, &length, &type, withValue ? &value : nullptr, nullptr, &span);
    // The reader must stop exactly behind the field. A null p means a refused field, and then the
    // outputs below would mean nothing.
    ASSERT_EQ(p, end);
    EXPECT_EQ(id, r.id);
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(length, r.length);
    if (r.dataOffset >= 0) {
      EXPECT_EQ(data - buf.get(), r.dataOffset);
    } else {
      EXPECT_EQ(data, nullptr);
    }
    if (withValue && r.valueType) {
      EXPECT_EQ(value.type, r.valueType);
    }
    if (withValue && r.valueType && r.valueSubtype != kAny) {
      EXPECT_EQ(value.subtype, r.valueSubtype);
    }
    // The span is set for each row, even for '-', which has no data. CopyField depends on it for
    // the field's raw bytes.
    EXPECT_NE(span.data(), nullptr);
  }
}

TEST(RecordReader, ValuesDecodeAsWritten) {
  // 'E' value, 'j' bytes with their subtype, the '*' group's field.
  std::vector<u8> v = Bytes("C5 2C 01 00 00 01 00 00 00 6A 08 05 2C 01 80 07 01 'ab'");
  const u8* p = v.data();
  const u8* end = p + v.size();
  u32 id;
  const u8* data;
  i32 length;
  FieldValue value;
  QornLibClient::NextField(&p, end, &id, &data, &length, nullptr, &value);
  EXPECT_EQ(value.GetLongRaw(), 1);
  // Reads into the same value on purpose: the long from the first field must be fully replaced by
  // the bytes and subtype of the second.
  QornLibClient::NextField(&p, end, &id, &data, &length, nullptr, &value);
  EXPECT_EQ(value.type, static_cast<u32>(kFvBytes));
  EXPECT_EQ(value.subtype, 263u);
  // The text is the last thing in the buffer and has no NUL on the wire, so the terminator CStr
  // needs must come from the value itself.
  EXPECT_EQ(std::string(value.CStr()), "ab");
}

// Runs from the empty prefix to one byte short of the field. The end of the walk is signalled by a
// null p, not by p reaching the end, and that holds for n = 0 too.
TEST(RecordReader, EveryTruncatedPrefixEndsTheWalk) {
  for (const ReadRow& r : ReadRows()) {
    std::vector<u8> v = Bytes(r.bytes);
    for (size_t n = 0; n < v.size(); ++n) {
      SCOPED_TRACE(std::string(r.name) + " prefix " + std::to_string(n));
      std::vector<u8> prefix(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
      auto buf = Exact(prefix);
      const u8* p = buf.get();
      u32 id = 1;
      const u8* data = nullptr;
      i32 length = 0;
      u8 type = 0;
      FieldValue value;
      QornLibClient meta;
      // Called with value and meta record first and without them below, since those outputs must
      // not change where a cut field is noticed.
      QornLibClient::NextField(&p, buf.get() + n, &id, &data, &length, &type, &value, &meta);
      EXPECT_EQ(p, nullptr);
      // The first call set p to null, so it has to be put back before the second.
      p = buf.get();
      QornLibClient::NextField(&p, buf.get() + n, &id, &data, &length, &type);
      EXPECT_EQ(p, nullptr);
    }
  }
}

// A field wrapped in `depth` '*' groups.
std::vector<u8> NestedGroups(int depth) {
  // The innermost field takes 6 bytes and each group adds 6 more: the letter, a four-byte length
  // and the item byte 1 that announces the wrapped field.
  std::vector<u8> f = Bytes("45 01 01 00 00 00");
  for (int i = 0; i < depth; ++i) {
    std::vector<u8> g = {'*', 0, 0, 0, 0, 1};
    // The length counts its own four bytes, the item byte and the wrapped bytes, but not the '*'.
    // The first level gives 4 + 1 + 6 = 11 for a group of 12 bytes.
    lw::foundation::StoreU32(g.data() + 1, static_cast<u32>(4 + 1 + f.size()));
    g.insert(g.end(), f.begin(), f.end());
    f.swap(g);
  }
  return f;
}

TEST(RecordReader, NestingUpToTheLimitIsRead) {
  // 60 levels must be read and 70 are refused in the next test, so the limit lies between them.
  // Moving it outside that range means changing both numbers.
  std::vector<u8> v = NestedGroups(60);
  const u8* p = v.data();
  u32 id = 0;
  const u8* data;
  i32 length;
  QornLibClient::NextField(&p, v.data() + v.size(), &id, &data, &length, nullptr);
  EXPECT_EQ(p, v.data() + v.size());
  EXPECT_EQ(id, 1u);
}

TEST(RecordReader, MalformedFieldsEndTheWalk) {
  std::string deepDollar = Repeat('$', 100) + "E\x01\x01\x00\x00\x00";
  // Each row breaks one rule of the format. The 's' length 7FFFFFFF would overflow if it were
  // simply added to a position. '!' and '+' count eight header bytes, so 7 is below their minimum,
  // and '*' counts its own four, so 0 is impossible. A 'j' item must hold the widths it announces
  // within its length.
  struct Row {
    const char* name;
    std::vector<u8> bytes;
  } rows[] = {
      {"byte 0", Bytes("00 45 01 01 00 00 00")},
      {"t length 0x80 from outside", Bytes("74 01 80 'abcdefgh'")},
      {"s length past end", Bytes("73 01 FF FF FF 7F 'ab'")},
      {"! with m = 7", Bytes("21 01 00 00 00 07 00 00 00 'abc'")},
      {"+ with length 7", Bytes("2B 'ABCD' 07 00 00 00 'abc'")},
      {"* with L = 0", Bytes("2A 00 00 00 00 41 01")},
      {"* item past the group", Bytes("2A 06 00 00 00 02 09 'ab'")},
      {"j with L = 2", Bytes("6A 02 00 46")},
      {"j widths beyond L", Bytes("6A 03 0F 46 01")},
      {"# digits past end", Bytes("23 38 05 12")},
      {"$ chain deeper than the limit",
       std::vector<u8>(deepDollar.begin(), deepDollar.end())},
      {"* nesting deeper than the limit", NestedGroups(70)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto buf = Exact(r.bytes);
    const u8* p = buf.get();
    // 42 and 7 are markers: a refused field must leave them as they are, so callers can't mistake
    // half-read outputs for a field.
    u32 id = 42;
    const u8* data = nullptr;
    i32 length = 7;
    u8 type = 0;
    QornLibClient::NextField(&p, buf.get() + r.bytes.size(), &id, &data, &length, &type);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(id, 42u);  // outputs keep what they held
    EXPECT_EQ(length, 7);
  }
}

// The meta record collects what the group says about its field: the text item as field 2, the
// field's own number 200 as long 256, and the field itself renumbered to 1. Its length is 8 + 15 +
// 9 + 6 = 38, or 26 hex.
TEST(RecordReader, GroupsFillTheMetaRecord) {
  std::vector<u8> group = Bytes("2A 19 00 00 00 02 0C 'StartAddress' 01 30 C8 B0 B1 B2 B3");
  const u8* p = group.data();
  u32 id;
  const u8* data;
  i32 length;
  u8 type;
  ByteRange span;
  QornLibClient meta;
  QornLibClient::NextField(&p, group.data() + group.size(), &id, &data, &length, &type, nullptr, &meta, &span);
  ASSERT_EQ(p, group.data() + group.size());
  EXPECT_EQ(Hex(rectest::TxBytes(meta)),
            Hex(Bytes("'META' 26 00 00 00 74 02 0C 'StartAddress' C5 00 01 00 00 C8 00 00 00 30 01 B0 B1 B2 B3")));
  // Re-encoding the field with its group gives the group back byte for byte.
  QornLibClient out;
  out.StartRecord("DATS");
  // The last argument selects the group form. With 1 the items are taken from the meta record and
  // wrapped around the field again; with 0 below, the same meta record is passed but ignored.
  out.AddDecodedFieldFrom(id, type, data, length, span, &meta, 1);
  EXPECT_EQ(Hex(rectest::TxFields(out)), Hex(group));
  EXPECT_EQ(rectest::Le32(out.GetTxBuffer() + 4), static_cast<u32>(out.GetTxLength()));
  // Zero means no group is left open, so a following field would not land inside this one.
  EXPECT_EQ(out.GetOpenGroupOffset(), 0);
  // Without the group: the bare field.
  QornLibClient bare;
  bare.StartRecord("DATS");
  bare.AddDecodedFieldFrom(id, type, data, length, span, &meta, 0);
  EXPECT_EQ(Hex(rectest::TxFields(bare)), Hex(Bytes("30 C8 B0 B1 B2 B3")));
}

TEST(RecordReader, CopyFieldKeepsEveryTypeUnderANewNumber) {
  for (const ReadRow& r : ReadRows()) {
    // One number from each side of 255, so each row is copied in both narrow and wide form.
    for (u32 newId : {9u, 300u}) {
      SCOPED_TRACE(std::string(r.name) + " as " + std::to_string(newId));
      std::vector<u8> v = Bytes(r.bytes);
      const u8* p = v.data();
      u32 id;
      const u8* data = nullptr;
      i32 length = 0;
      u8 type = 0;
      ByteRange span;
      QornLibClient::NextField(&p, v.data() + v.size(), &id, &data, &length, &type, nullptr, nullptr, &span);
      QornLibClient c;
      c.StartRecord("DATS");
      // Copies from the raw span, not from the decoded data, because the span still has the
      // original letter and layout.
      c.CopyField(newId, span.data(), RangeEnd(span));
      // A pad byte carries no number to replace, so the copy writes nothing and only the
      // eight-byte header remains.
      if (type == '-') {
        EXPECT_EQ(c.GetTxLength(), 8);
        continue;
      }
      if (newId > 255 && (type == '0' || type == '2' || type == '8')) {
        EXPECT_NE(c.GetWriteFault(), 0u);  // these letters have no wide form
        continue;
      }
      ASSERT_EQ(c.GetWriteFault(), 0u);
      const u8* q = c.GetTxBuffer() + 8;
      const u8* end = c.GetTxWritePos();
      u32 id2;
      const u8* data2 = nullptr;
      i32 length2 = 0;
      u8 type2 = 0;
      QornLibClient::NextField(&q, end, &id2, &data2, &length2, &type2);
      ASSERT_EQ(q, end);
      // The layout of '+' has no place for a number, so the reader reports the same fixed one
      // whatever newId was.
      u32 expectId = type == '+' ? wire::kIdEmbedded : newId;
      EXPECT_EQ(id2, expectId);
      if (type == '#') {
        // The number lives inside: compare the value behind it.
        EXPECT_EQ(QornLibClient::FieldToDouble(data2, length2, '#', 0),
                  QornLibClient::FieldToDouble(data, length, '#', 0));
        continue;
      }
      // In these forms the number lies inside the counted data, and a number above 255 also needs
      // more bytes there. Length and bytes may therefore differ, so the decoded values are
      // compared instead.
      if (type == 'j' || type == 0xEA) {
        FieldValue a, b;
        const u8* pa = span.data();
        const u8* pb = c.GetTxBuffer() + 8;
        u32 ida, idb;
        const u8* da;
        const u8* db;
        i32 la, lb;
        QornLibClient::NextField(&pa, RangeEnd(span), &ida, &da, &la, nullptr, &a);
        QornLibClient::NextField(&pb, end, &idb, &db, &lb, nullptr, &b);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.subtype, b.subtype);
        EXPECT_EQ(a.SameAs(b), 1);
        continue;
      }
      EXPECT_EQ(length2, length);
      EXPECT_EQ(Hex(data2, static_cast<size_t>(length2)), Hex(data, static_cast<size_t>(length)));
      // A '1' field may come back as 'e'. Both carry eight bytes and decode to the same value
      // type, so the check accepts either letter.
      EXPECT_EQ(type2 == 'e' && type == '1' ? '1' : type2, type);
    }
  }
}

// Any sequence of writers keeps both length words equal to the bytes written, and the record walks
// back field by field to its exact end.
TEST(RecordWriters, RandomWriterSequencesKeepTheFrame) {
  // A fixed seed, and mt19937 is defined to give the same sequence on every platform, so the round
  // number in a failure is enough to reproduce it.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    QornLibClient c;
    c.StartRecord("DATS");
    // Non-null while a sub-record is open. Fields written then belong to the sub-record and must
    // not be counted as fields of the record.
    u8* sub = nullptr;
    i32 fieldsWritten = 0;
    int steps = static_cast<int>(rng() % 40);
    for (int s = 0; s < steps; ++s) {
      // Half of the numbers come from 0 to 255 and half from 250 to 269, so the switch from narrow
      // to wide is hit often.
      u32 id = (rng() & 1) ? rng() % 256 : 250 + rng() % 20;
      int kind = static_cast<int>(rng() % 12);
      // Lengths from 0 to 299 fall on both sides of the 127-byte limit between 't' and 's'.
      std::string text(static_cast<size_t>(rng() % 300), 'q');
      switch (kind) {
        case 0: c.AddLong(id, rng()); break;
        case 1: c.AddString(id, reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size())); break;
        case 2: c.AddDouble(id, 1.5); break;
        case 3: c.AddNull(id); break;
        case 4: c.AddDecimalText(id, "-123.4567"); break;
        case 5: {
          SystemTime st;
          st.year = 2020;
          st.month = 1;
          st.day = 2;
          c.AddDateTime(id, &st);
          break;
        }
        case 6: c.AddInt64(id, 1, 2); break;
        case 7: c.AddXmlText(id, reinterpret_cast<const u8*>("a&amp;b"), 7); break;
        case 8: {
          FieldValue v;
          v.SetText("hello", 5);
          c.AddTypedValue(&v);
          break;
        }
        case 9: c.AddFourLongs(static_cast<i32>(id), kSixteen); break;
        case 10:
          // Closes any open sub-record first, so the new one sits directly in the record and
          // counts as one more field. Without this the count would be wrong if it were nested.
          c.CloseSubRecord();
          sub = c.OpenSubRecordU32(0x44554253);
          ++fieldsWritten;  // the sub-record is one field of the record
          break;
        // Writes no field, so it skips the counting below. It is harmless when nothing is open.
        case 11: c.CloseSubRecord(); sub = nullptr; continue;
      }
      if (!sub && kind != 10) ++fieldsWritten;
      ASSERT_EQ(c.GetWriteFault(), 0u);
      ASSERT_EQ(rectest::Le32(c.GetTxBuffer() + 4), static_cast<u32>(c.GetTxLength()));
      // Null when no sub-record is open. Otherwise it points at the length word, which must equal
      // the distance from the sub-record's tag to the write position.
      if (c.GetOpenSubRecordLength()) {
        ASSERT_EQ(rectest::Le32(c.GetOpenSubRecordLength()),
                  static_cast<u32>(c.GetTxWritePos() - c.GetOpenSubRecordStart()));
      }
    }
    const u8* p = c.GetTxBuffer() + 8;
    const u8* end = c.GetTxWritePos();
    i32 walked = 0;
    // A refused field sets p to null and ends the loop, and the comparison with end then fails. A
    // round with no steps starts at end and walks nothing.
    while (p && p < end) {
      u32 id;
      const u8* data;
      i32 length;
      QornLibClient::NextField(&p, end, &id, &data, &length, nullptr);
      ++walked;
    }
    ASSERT_EQ(p, end) << "round " << round;
    // Reaching the end is not enough: two fields read as one could also end there, so the count
    // must agree as well.
    ASSERT_EQ(walked, fieldsWritten) << "round " << round;
  }
}

TEST(RecordFinders, StayInsideTheRecord) {
  QornLibClient c;
  c.StartRecord("DATS");
  // Field 10 comes before field 3, so a finder that assumed ascending numbers and stopped at 10
  // would miss the 3.
  c.AddLong(10, 5);
  c.AddLong(3, 7);
  std::vector<u8> bytes = rectest::TxBytes(c);
  // A second record behind the first holds field 4: the first record's walk must not see it.
  QornLibClient d;
  d.StartRecord("NEXT");
  d.AddLong(4, 9);
  std::vector<u8> next = rectest::TxBytes(d);
  bytes.insert(bytes.end(), next.begin(), next.end());
  const u8* data = nullptr;
  i32 length = 0;
  EXPECT_EQ(QornLibClient::FindFieldInRecord(bytes.data(), static_cast<i32>(bytes.size()), 3, &data, &length), 1);
  EXPECT_EQ(QornLibClient::FieldToLong(data, length, 'E'), 7);
  // The size passed in is 34 bytes, but the first record's length word says 20, and the walk must
  // stop there although field 4 follows.
  EXPECT_EQ(QornLibClient::FindFieldInRecord(bytes.data(), static_cast<i32>(bytes.size()), 4, &data, &length), 0);
  // A length word beyond the bytes there are is held to them.
  std::vector<u8> cut(bytes.begin(), bytes.begin() + 14);
  auto buf = Exact(cut);
  // The 14 bytes hold the header and field 10 only, while the length word still says 20. Field 3
  // would start right at the cut, so it must not be found.
  EXPECT_EQ(QornLibClient::FindFieldInRecord(buf.get(), 14, 3, &data, &length), 0);
  EXPECT_EQ(QornLibClient::FindFieldInRecord(buf.get(), 14, 10, &data, &length), 1);
  i32 len = 0;
  EXPECT_NE(c.FindTxField(3, &len), nullptr);
  EXPECT_NE(c.FindField10(&len), nullptr);
  EXPECT_EQ(c.FindTxField(99, &len), nullptr);
  EXPECT_EQ(c.HasField(10), 1u);
  EXPECT_EQ(c.HasField(11), 0u);
}

TEST(RecordFinders, DuplicateCheckFlagsARepeatedNumber) {
  QornLibClient c;
  // Switched on before the record starts, so the first field is already tracked when the second
  // one repeats its number.
  c.SetDuplicateCheck(1);
  c.StartRecord("DATS");
  c.AddLong(3, 1);
  EXPECT_EQ(c.GetDuplicateSeen(), 0u);
  c.AddLong(3, 2);
  EXPECT_EQ(c.GetDuplicateSeen(), 1u);
  EXPECT_EQ(c.GetTxRecordLength(), 20);  // written either way
}

// The 16-byte buffer is the point of the test: the 100-byte text cannot fit. Results are 1 for a
// field read, -3 for one too long for the buffer and -2 when nothing more can be read.
TEST(RecordFile, FieldsReadFromAFile) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(300, 5);
  c.AddString(2, reinterpret_cast<const u8*>("hello"), 5);
  std::vector<u8> big(100, 'z');
  c.AddString(3, big.data(), 100);
  c.AddByte(4, 1);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Leaves out the eight-byte record header, because the reader expects the stream to stand at a
  // field.
  std::fwrite(c.GetTxBuffer() + 8, 1, static_cast<size_t>(c.GetTxLength() - 8), f);
  // Goes back to the start and also allows the switch from writing to reading on this stream.
  std::rewind(f);
  i32 remaining = c.GetTxLength() - 8;
  u8 buf[16];
  u32 id;
  i32 length;
  u8 type;
  FieldValue value;
  EXPECT_EQ(QornLibClient::NextFieldFromFile(f, &remaining, &id, buf, sizeof buf, &length, &type, &value), 1);
  EXPECT_EQ(id, 300u);
  EXPECT_EQ(value.GetLongRaw(), 5);
  EXPECT_EQ(QornLibClient::NextFieldFromFile(f, &remaining, &id, buf, sizeof buf, &length, &type, &value), 1);
  EXPECT_EQ(type, 's');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  // Too long for the caller's buffer: skipped, not written past it.
  EXPECT_EQ(QornLibClient::NextFieldFromFile(f, &remaining, &id, buf, sizeof buf, &length, &type, &value), -3);
  // Finding field 4 here shows that the long text was skipped whole, in the stream and in the
  // remaining count alike.
  EXPECT_EQ(QornLibClient::NextFieldFromFile(f, &remaining, &id, buf, sizeof buf, &length, &type, &value), 1);
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(QornLibClient::NextFieldFromFile(f, &remaining, &id, buf, sizeof buf, &length, &type, &value), -2);
  std::fclose(f);

  // A record length from the file near the top of the range: refused without overflow, then the
  // file ends inside the field.
  std::vector<u8> huge = Bytes("2B 'tag0' 00 00 00 80 'abc'");
  // Reads straight from the vector's memory, so the vector must live until the stream is closed.
  FILE* g = fmemopen(huge.data(), huge.size(), "rb");
  ASSERT_NE(g, nullptr);
  // Twelve bytes: the letter, tag and length, then three of data. The length word is 80000000 hex,
  // which is negative as an i32, so adding to it or comparing it as signed would go wrong.
  remaining = static_cast<i32>(huge.size());
  EXPECT_EQ(QornLibClient::NextFieldFromFile(g, &remaining, &id, buf, sizeof buf, &length, &type, &value), -2);
  EXPECT_EQ(remaining, 0);
  std::fclose(g);
}

}  // namespace
