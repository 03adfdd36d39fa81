// Universal domains, relationships and TVCH entries.
#include <gtest/gtest.h>

#include <string>

#include "data/definitions/relationship.h"
#include "data/definitions/tvch.h"
#include "data/definitions/universal_domain.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

namespace lw::data {
namespace {

using records::QornLibClient;
using records::rectest::Bytes;
using records::rectest::Hex;
using records::rectest::TxBytes;

// Numbers run from 1 to 33 and number n has the name at index n - 1, so the order of this list
// matters. Names are compared byte for byte, so a spelling changed on one side alone fails.
TEST(UniversalDomain, NamesAreKeptExactly) {
  const char* names[] = {"City/Town name", "Address Line", "Absolute Time", "Quantity", "Descriptive Text",
                         "Internal Identity number", "Monetary Total", "Address House Number", "Address Street Name",
                         "Latitude", "Longitude", "First-name", "Surname", "Person Name", "Company Name", "Nickname",
                         "Date of Birth", "Song Title", "Book Title", "Country Name", "Musical Instrument Name",
                         "Barcode", "Vehile Registration Number", "Email Address", "Telephone number", "Street Types",
                         "City, Suburb, Region", "Color Names", "Prime Numbers", "Barcode Symbologies",
                         "Packaging Types (consumer)", "USA ZIP code", "USA State Abbreviation"};
  for (i32 n = 1; n <= 33; ++n) {
    SCOPED_TRACE(n);
    EXPECT_STREQ(QornLibUniversalDomain::NameOf(n), names[n - 1]);
    char buffer[QornLibUniversalDomain::kFormatSize];
    QornLibUniversalDomain::FormatName(n, buffer);
    EXPECT_STREQ(buffer, names[n - 1]);
    // The four numbers that are not searchable are Internal Identity number, Latitude, Longitude
    // and Prime Numbers.
    EXPECT_EQ(QornLibUniversalDomain::IsSearchable(n), (n == 6 || n == 10 || n == 11 || n == 29) ? 0 : 1);
  }
  // Outside 1 to 33 NameOf gives an empty text, while FormatName falls back to the number itself.
  EXPECT_STREQ(QornLibUniversalDomain::NameOf(-1), "");
  EXPECT_STREQ(QornLibUniversalDomain::NameOf(34), "");
  char buffer[QornLibUniversalDomain::kFormatSize];
  QornLibUniversalDomain::FormatName(0, buffer);
  EXPECT_STREQ(buffer, "UDomain:0");
  QornLibUniversalDomain::FormatName(34, buffer);
  EXPECT_STREQ(buffer, "UDomain:34");
  // The longest fallback text, 19 characters and the terminator, has to fit the buffer.
  QornLibUniversalDomain::FormatName(INT32_MIN, buffer);
  EXPECT_STREQ(buffer, "UDomain:-2147483648");
}

// Equal nonzero numbers decide alone, even when the names differ (2 "x" and 2 "y"). Otherwise the
// names are compared without regard to case, and two zero numbers without names are not equal.
TEST(UniversalDomain, EqualityByNumberThenByName) {
  struct Row {
    i32 a;
    const char* an;
    i32 b;
    const char* bn;
    i32 equal;
  } rows[] = {
      {0, "Barcode", 0, "barcode", 1}, {3, "Same", 4, "same", 1}, {5, nullptr, 5, nullptr, 1},
      {0, nullptr, 0, nullptr, 0},     {3, "a", 4, nullptr, 0},   {2, "x", 2, "y", 1},
  };
  for (const Row& r : rows) {
    QornLibUniversalDomain a, b;
    a.SetNumber(r.a);
    b.SetNumber(r.b);
    if (r.an) a.SetName(r.an);
    if (r.bn) b.SetName(r.bn);
    EXPECT_EQ(a.Equals(&b), r.equal) << r.a << " " << r.b;
  }
  QornLibUniversalDomain a;
  EXPECT_EQ(a.Equals(nullptr), 0);
}

TEST(Relationship, Field2OnlyFromExactly32Bytes) {
  QornLibClient c;
  c.StartRecord("DMER");
  u8 words[32];
  for (int i = 0; i < 32; ++i) words[i] = static_cast<u8>(i + 1);
  // One byte short of the 32 that field 2 needs; the first byte is 1, so a partial copy would show
  // up in the check for 0 below.
  c.AddField(2, 's', words, 31);
  c.AddCString(3, "other");
  c.AddLong(4, 9);
  c.AddCString(5, "five");
  QornLibRelationship r;
  r.ReadDMER(c.GetTxBuffer(), c.GetTxLength());
  EXPECT_EQ(r.GetField2()[0], 0) << "a 31-byte field 2 is ignored";
  EXPECT_STREQ(r.GetText3(), "other");
  EXPECT_EQ(r.GetNumber4(), 9);
  EXPECT_STREQ(r.GetText5(), "five");
  // Setting the full 32 bytes directly is accepted, and the last byte proves that the whole block
  // was stored.
  r.SetField(2, words, 32, 's');
  EXPECT_EQ(r.GetField2()[31], 32);
}

TEST(Tvch, TextWritesExactBytesAndLeavesOut2And22) {
  QornLibTVCH t;
  // The input mixes commas and blanks as separators, and quotes a text that contains a blank.
  const char* text = "20=5, 21=6 2=0042 3='a b' 4=x 30=y 22=9";
  t.ParseText(&text);
  // The leading zeros do not make the number octal, which would give 34.
  EXPECT_EQ(t.GetNumber2(), 42);
  EXPECT_EQ(t.GetField(22), 9);
  QornLibClient c;
  t.WriteTVCH(&c);
  // The length 0x22 is 34: 8 for the tag and the length word, 12 for two numbers and 14 for three
  // texts. The numbers come before the texts.
  EXPECT_EQ(Hex(TxBytes(c)), Hex(Bytes("2B 'TVCH' 22 00 00 00 45 14 05 00 00 00 45 15 06 00 00 00 "
                                       "74 03 03 'a b' 74 04 01 'x' 74 1E 01 'y'")));

  QornLibTVCH only22;
  const char* t22 = "22=5";
  only22.ParseText(&t22);
  QornLibClient e;
  only22.WriteTVCH(&e);
  // With field 22 left out no fields remain, so the length is just the 8 bytes of tag and length
  // word.
  EXPECT_EQ(Hex(TxBytes(e)), "2B 54 56 43 48 08 00 00 00");
}

// The same object goes through all three steps, because each result depends on the number left by
// the step before.
TEST(Tvch, NumberTwoFollowsAllDigitTextsOnly) {
  QornLibTVCH t;
  const char* a = "2=0042";
  t.ParseText(&a);
  EXPECT_EQ(t.GetNumber2(), 42);
  const char* b = "2=42a";
  // "42a" replaces the text but leaves the number at the 42 set earlier.
  t.ParseText(&b);
  EXPECT_EQ(t.GetNumber2(), 42);
  EXPECT_STREQ(t.GetText(2), "42a");
  t.SetField(2, reinterpret_cast<const u8*>(""), 0, 's');
  EXPECT_EQ(t.GetNumber2(), 0) << "an empty text is 0";
}

TEST(Tvch, WritingInsideAnOpenSubRecordExtendsItAndReadingTakesItsDmee) {
  QornLibClient c;
  c.StartRecord("ARAY");
  c.OpenSubRecord("DMEG");
  QornLibTVCH t;
  const char* text = "20=1";
  t.ParseText(&text);
  t.WriteTVCH(&c);
  // Added after the TVCH is written, to show that DMEG is still the open record and goes on
  // growing.
  c.AddLong(9, 1);
  const std::vector<u8> b = TxBytes(c);
  // The ARAY header takes 8 bytes and the '+' one more, so the DMEG tag starts at 9 and its length
  // word at 13. The length counts from the tag to the end of the buffer.
  EXPECT_EQ(records::rectest::Le32(&b[13]), b.size() - 9);

  QornLibClient r;
  r.StartRecord("TVCH");
  r.AddLong(21, 4);
  r.OpenSubRecord("DMEE");
  r.AddCString(30, "Prompt");
  r.CloseSubRecord();
  QornLibTVCH read;
  read.ReadTVCH(r.GetTxBuffer(), r.GetTxLength());
  EXPECT_EQ(read.GetField(21), 4);
  // Asserted rather than expected, since the next line dereferences the pointer.
  ASSERT_NE(read.GetPresentation(), nullptr);
  EXPECT_STREQ(read.GetPresentation()->GetText(30), "Prompt");
}

}  // namespace
}  // namespace lw::data
