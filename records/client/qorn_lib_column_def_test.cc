// Column definitions, presentation blocks and their texts: exact bytes written, fields read back, and
// the edge cases of the text forms.
#include "records/client/qorn_lib_column_def.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/values/field_value.h"
#include "records/client/definition_text.h"
#include "records/client/presentation_info.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

namespace lw::records {
namespace {

using rectest::Bytes;
using rectest::Hex;
using rectest::TxBytes;

// The 15 bytes are the '+' mark, the tag, a length word and one field. The length 0E counts tag,
// length word and field (4 + 4 + 6 = 14) but not the mark. The field is number 100 (64 hex)
// holding 0x00FFFFFF, low byte first, so a block nobody has touched still writes its colour.
TEST(PresentationInfo, AFreshBlockWritesOnlyItsColour) {
  QornLibClient c;
  PresentationInfo p;
  p.WriteDMEE(&c);
  EXPECT_EQ(Hex(TxBytes(c)), "2B 44 4D 45 45 0E 00 00 00 45 64 FF FF FF 00");
}

TEST(PresentationInfo, ADmeeWrittenInsideAnOpenDmefExtendsItAndTheRecord) {
  QornLibClient c;
  c.StartRecord("ARAY");
  c.OpenSubRecord("DMEF");
  c.AddLong(12, 4);
  PresentationInfo p;
  p.SetFromField(30, reinterpret_cast<const u8*>("Qty?"), 4, 's');
  p.WriteDMEE(&c);
  c.AddLong(13, 2);  // the DMEF is open again: this field belongs to it
  c.CloseSubRecord();
  const std::vector<u8> b = TxBytes(c);
  // The sum follows the layout: record header 8, mark 1, DMEF header 8, field 12 in 6, then the
  // DMEE (mark 1, header 8, colour 6, text 30 in 3 + 4), and field 13 in 6, which makes 51. A new
  // default field in WriteDMEE shifts this sum and the offsets below it.
  ASSERT_EQ(b.size(), 8u + 1 + 8 + 6 + (1 + 8 + 6 + 7) + 6);
  EXPECT_EQ(rectest::Le32(&b[4]), b.size());
  EXPECT_EQ(rectest::Le32(&b[9 + 4]), b.size() - 9) << "the DMEF covers the DMEE and the field after it";
  EXPECT_EQ(rectest::Le32(&b[9 + 8 + 6 + 1 + 4]), 8u + 6 + 7) << "the DMEE is only its own fields";
  QornLibColumnDef col;
  // Index 8 holds the '+' mark, so the DMEF starts at its tag at index 9, which is where ReadDMEF
  // expects to begin.
  col.ReadDMEF(&b[9], static_cast<i32>(b.size() - 9));
  EXPECT_EQ(col.GetType(), 4);
  EXPECT_EQ(col.GetAttribute13(), 2);
  ASSERT_NE(col.GetPresentation(), nullptr);
  EXPECT_STREQ(col.GetPresentation()->GetText(30), "Qty?");
}

TEST(PresentationInfo, TextsSetMembersByKeywordAndCode) {
  // Each row checks one member, so a text that sets several is repeated with another code. Blanks
  // and commas both separate the settings.
  struct Row {
    const char* text;
    i32 code;
    const char* expectText;  // null: compare the number
    i32 expectNumber;
  } rows[] = {
      {"prompt='a b' cx=40,cy=12", 30, "a b", 0},
      {"prompt='a b' cx=40,cy=12", 23, nullptr, 40},
      {"prompt='a b' cx=40,cy=12", 22, nullptr, 12},
      {"7=word", 7, "word", 0},
      {"LAYER=3, icon=9", 20, nullptr, 3},
      {"LAYER=3, icon=9", 113, nullptr, 9},
      {"100=255, 128 ,0", 100, nullptr, 0x0080FF},
      {"tv=x y=2", 123, "x", 0},
      {"bogus=1, cx=5", 23, nullptr, 0},  // an unknown key ends the text
      {"0=1, cx=5", 23, nullptr, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " code " + std::to_string(r.code));
    // A fresh block for each row keeps a member set by an earlier text from satisfying a later
    // row.
    PresentationInfo p;
    const char* cursor = r.text;
    p.ParseText(&cursor);
    if (r.expectText) {
      EXPECT_STREQ(p.GetText(r.code), r.expectText);
    } else {
      // For the two texts that stop early, 0 is what an unset member 23 reads as; a 5 would mean
      // the parse had gone on to cx.
      EXPECT_EQ(p.GetNumber(r.code), r.expectNumber);
    }
  }
}

TEST(PresentationInfo, CopiesAreDeepAndEveryMemberRoundTripsThroughDmee) {
  auto p = std::make_unique<PresentationInfo>();
  const char* text = "7=Name";
  p->ParseText(&text);
  // The second text adds to the block: the name set by the first one must still be there at the
  // end.
  const char* more = "prompt=P reftable=T refvalue=V refdisplay=D present=0 layer=2 cx=3 cy=4 icon=5 tv=W";
  p->ParseText(&more);
  FieldValue v;
  v.SetDouble(2.5);
  p->SetDefaultValue(&v);
  PresentationInfo copy(*p);
  // The source is destroyed before the copy is used, so a text or value still shared between the
  // two would show up as a read of freed memory.
  p.reset();
  QornLibClient c;
  copy.WriteDMEE(&c);
  PresentationInfo back;
  // No record was started, so the buffer begins with the DMEE's '+' mark; ReadDMEE wants the tag,
  // one byte further.
  back.ReadDMEE(c.GetTxBuffer() + 1, c.GetTxLength() - 1);
  for (i32 code : {7, 30, 50, 51, 52, 123}) EXPECT_STREQ(back.GetText(code), copy.GetText(code)) << code;
  for (i32 code : {20, 21, 22, 23, 113, 100}) EXPECT_EQ(back.GetNumber(code), copy.GetNumber(code)) << code;
  EXPECT_STREQ(copy.GetName(), "Name");
  EXPECT_EQ(copy.GetNumber(21), 0);
  ASSERT_NE(copy.GetDefaultValue(), nullptr);
}

TEST(DefinitionText, ParseColourAndTextValues) {
  const char* a = "255, 128 ,0";
  EXPECT_EQ(ParseColour(&a), 0x0080FFu);
  const char* b = "12";
  // Missing parts count as 0, so a lone 12 fills just the low byte.
  EXPECT_EQ(ParseColour(&b), 0x00000Cu);
  const char* c = "511,1";
  // 511 is 0x1FF and the second part adds bit 0x100, which is already present in it; a plain sum
  // would have given 0x2FF.
  EXPECT_EQ(ParseColour(&c), 0x0001FFu);
  OptionalText slot;
  const char* d = "\"quoted value\" rest";
  // The cursor ends behind the closing quote, leaving the blank for the caller.
  ParseTextValue(&slot, &d);
  EXPECT_EQ(*slot, "quoted value");
  EXPECT_STREQ(d, " rest");
  const char* e = " blank";
  // A value that starts with a blank is no value: the slot loses the text left from the call
  // before, and the cursor does not move.
  ParseTextValue(&slot, &e);
  EXPECT_FALSE(slot.has_value());
  EXPECT_STREQ(e, " blank");
  const char* f = "'open to the end";
  ParseTextValue(&slot, &f);
  EXPECT_EQ(*slot, "open to the end");
  // With no closing quote the cursor stops on the NUL, not behind it, so a caller can go on
  // testing it.
  EXPECT_EQ(*f, 0);
}

TEST(ColumnDef, SetNameEdgeCases) {
  // A length of 0 means up to the NUL. The used count includes the quotes, so 'word' takes 6 and
  // an unclosed "x takes 2. Without quotes, commas and blanks belong to the name.
  struct Row {
    const char* text;
    i32 length;
    const char* name;
    i32 used;
  } rows[] = {
      {"'word'", 0, "word", 6},
      {"'words' tail", 0, "words", 7},
      {"a,b c", 0, "a,b c", 5},
      {"ab", 1, "a", 1},
      {"\"x", 0, "x", 2},
      {"", 0, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    QornLibColumnDef col;
    EXPECT_EQ(col.SetName(r.text, r.length), r.used);
    EXPECT_STREQ(col.GetName(), r.name);
  }
  QornLibColumnDef col;
  const std::string n64(64, 'n'), n65(65, 'm');
  col.SetName(n64.c_str(), 0);
  EXPECT_EQ(col.GetName(), n64);
  col.SetName(n65.c_str(), 0);
  EXPECT_EQ(col.GetName(), n65);
  EXPECT_EQ(col.SetName(nullptr, 0), 0);
  // A cleared name reads as an empty string, but an empty text 17 reads as null, so callers must
  // test the two differently.
  EXPECT_STREQ(col.GetName(), "");
  EXPECT_EQ(col.SetText17("", 0), 0);
  EXPECT_EQ(col.GetText17(), nullptr);
}

TEST(ColumnDef, AttributeTexts) {
  QornLibColumnDef a;
  const char* t = "universal=24,search=1";
  a.ParseAttributes(&t);
  EXPECT_EQ(a.GetUniversalDomain(), 24);
  EXPECT_EQ(a.GetSearch(), 1u);

  QornLibColumnDef b;
  // The tail is the same one that was read in full above, so the zeros below come from the key in
  // front of it.
  const char* u = "reftable=word,universal=24,search=1";
  b.ParseAttributes(&u);
  EXPECT_EQ(b.GetUniversalDomain(), 0) << "the unconsumed value ends the parse";
  EXPECT_EQ(b.GetSearch(), 0u);

  QornLibColumnDef c;
  // The unquoted value of 17 runs to the outer closing quote and consumes it, which is why 14=3
  // behind that quote is still read as an attribute.
  const char* v = "\"11='Qty', 12=4 , 17=note\" 14=3";
  c.ParseAttributes(&v);
  EXPECT_STREQ(c.GetName(), "Qty");
  EXPECT_EQ(c.GetType(), 4);
  EXPECT_EQ(c.GetKind(), 1);
  EXPECT_STREQ(c.GetText17(), "note") << "a name-like value runs to its NUL or quote, which it takes";
  EXPECT_EQ(c.GetUniversalDomain(), 3);
}

TEST(ColumnDef, SearchableRuleAndKinds) {
  QornLibColumnDef c;
  c.SetUniversalDomain(10);
  EXPECT_EQ(c.IsSearchable(), 0);
  c.SetUniversalDomain(12);
  EXPECT_EQ(c.IsSearchable(), 1);
  // The domain goes back to 0 so that the search setting alone makes the column searchable below.
  c.SetUniversalDomain(0);
  EXPECT_EQ(c.IsSearchable(), 0);
  c.SetSearch(1);
  EXPECT_EQ(c.IsSearchable(), 1);
  for (i32 t : {1, 4}) {
    QornLibColumnDef k;
    k.SetType(t);
    EXPECT_EQ(k.GetKind(), 1);
  }
  QornLibColumnDef k;
  k.SetType(513);
  EXPECT_EQ(k.GetKind(), 2);
  // This has to follow 513: only a kind already set to 2 can show that type 7 leaves it alone.
  k.SetType(7);
  EXPECT_EQ(k.GetKind(), 2) << "other type codes leave the kind";
}

TEST(ColumnDef, WriteDmefOrderAndColdBytes) {
  QornLibColumnDef col;
  col.SetName("Qty", 0);
  col.SetFieldId(3);
  col.SetType(4);
  col.SetAttribute13(2);
  QornLibClient c;
  c.StartRecord("DMET");
  col.WriteDMEF(&c);
  col.WriteCOLD(&c);
  // Field 11 comes before field 10. The lengths are DMEF 8 + 4 * 6 = 32 (20 hex), COLD 8 + 6 = 14
  // (0E), and the record 8 + 33 + 15 = 56 (38), where each inner record adds its mark.
  EXPECT_EQ(Hex(TxBytes(c)),
            Hex(Bytes("'DMET' 38 00 00 00 "
                      "2B 'DMEF' 20 00 00 00 74 0B 03 'Qty' 45 0A 03 00 00 00 45 0C 04 00 00 00 45 0D 02 00 00 00 "
                      "2B 'COLD' 0E 00 00 00 74 03 03 'Qty'")));
  // Null here means that both writers closed the sub-record they opened.
  EXPECT_EQ(c.GetOpenSubRecordLength(), nullptr);
}

TEST(ColumnDef, DmefReadEveryMemberAndCopyDeeply) {
  QornLibClient c;
  // The DMEF is the outermost record here, so the buffer starts at its tag and goes to ReadDMEF
  // without skipping a mark.
  c.StartRecord("DMEF");
  c.AddCString(11, "'Code");  // a leading mark is skipped
  c.AddLong(12, 1);
  c.AddLong(13, 5);
  c.AddLong(14, 22);
  c.AddLong(14, 23);  // the first one wins
  c.AddCString(15, "fifteen");
  c.AddCString(17, "seventeen");
  c.AddLong(21, 1);
  // Field 30 is the maximum and 31 the minimum, so the upper bound has the lower number.
  c.AddLong(30, 100);
  c.AddLong(31, 1);
  c.AddByte(60, 1);  // a 1-byte search field: zero-extended, nothing read past it
  PresentationInfo p;
  const char* t = "prompt=Enter";
  p.ParseText(&t);
  p.WriteDMEE(&c);
  auto col = std::make_unique<QornLibColumnDef>();
  col->ReadDMEF(c.GetTxBuffer(), c.GetTxLength());
  QornLibColumnDef copy(col.get());
  col.reset();
  EXPECT_STREQ(copy.GetName(), "Code");
  EXPECT_EQ(copy.GetType(), 1);
  EXPECT_EQ(copy.GetKind(), 1);
  EXPECT_EQ(copy.GetAttribute13(), 5);
  EXPECT_EQ(copy.GetUniversalDomain(), 22);
  EXPECT_STREQ(copy.GetText15(), "fifteen");
  EXPECT_STREQ(copy.GetText17(), "seventeen");
  EXPECT_EQ(copy.GetAttribute21(), 1);
  EXPECT_EQ(copy.HasLimits(), 1);
  EXPECT_EQ(copy.GetMinimum(), 1);
  EXPECT_EQ(copy.GetMaximum(), 100);
  EXPECT_EQ(copy.GetSearch(), 1u);
  ASSERT_NE(copy.GetPresentation(), nullptr);
  EXPECT_STREQ(copy.GetPresentation()->GetText(30), "Enter");
  EXPECT_EQ(copy.GetNext(), nullptr);
}

TEST(ColumnDef, LimitsAreTakenOnlyFromNumberFields) {
  QornLibClient c;
  c.StartRecord("DMEF");
  // The text "5" would make a valid minimum below 100; it is ignored because of its field type.
  c.AddCString(31, "5");
  c.AddLong(30, 100);
  QornLibColumnDef col;
  col.ReadDMEF(c.GetTxBuffer(), c.GetTxLength());
  EXPECT_EQ(col.GetLimitFlags(), QornLibColumnDef::kHasMaximum);
  EXPECT_EQ(col.GetMaximum(), 100);
  // One bound alone does not count as having limits; the test above, with both, gets 1.
  EXPECT_EQ(col.HasLimits(), 0);
}

TEST(ColumnDef, ReadFieldsAndTruncatedRecordsStayInBounds) {
  QornLibClient c;
  c.StartRecord("DMEF");
  c.AddLong(10, 7);
  c.AddCString(11, "Name");
  // One byte of text is enough for the search field: its raw byte 3 becomes the value.
  c.AddCString(60, "\x03");
  const std::vector<u8> b = TxBytes(c);
  QornLibColumnDef col;
  // ReadFields takes the bare fields, so the 8 bytes of tag and length word are skipped.
  col.ReadFields(b.data() + 8, static_cast<i32>(b.size() - 8));
  EXPECT_EQ(col.GetFieldId(), 7);
  EXPECT_STREQ(col.GetName(), "Name");
  EXPECT_EQ(col.GetSearch(), 3u);
  // Every cut of the record reads only its own bytes (ASan watches the copies).
  for (size_t n = 0; n <= b.size(); ++n) {
    // Each cut gets its own allocation. Passing b with a shorter length would hide an overrun,
    // because the bytes behind the cut would still be readable.
    std::vector<u8> cut(b.begin(), b.begin() + static_cast<long>(n));
    QornLibColumnDef part;
    part.ReadDMEF(cut.data(), static_cast<i32>(cut.size()));
    // Below 8 bytes the pointer would lie past the end and the length would be negative.
    if (n >= 8) part.ReadFields(cut.data() + 8, static_cast<i32>(n - 8));
  }
}

}  // namespace
}  // namespace lw::records
