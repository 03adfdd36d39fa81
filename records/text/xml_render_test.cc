// XML rendering: the worked example, the value table, naming and raw-mode structure, the line-broken and
// stream forms, well-formedness under libxml2, and bounded walks over damaged records.
#include "records/text/xml_render.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

// Copies by the stored length rather than up to a terminator, so a zero byte inside the text would
// show up in a comparison. The copy also outlives the RString, which is often a temporary here.
std::string S(const RString& r) { return std::string(r.GetText(), static_cast<size_t>(r.GetLength())); }

// Calls the renderer directly on the whole transmit buffer, so a test can choose the style and
// dictionary, which ToXml does not offer. Records standing back to back in the buffer are all
// rendered, whereas ToXml takes only the open one.
std::string Xml(const QornLibClient& c, u8 style = 'x', QornLibClient* dictionary = nullptr) {
  return S(RecordsToXml(c.GetTxBuffer(), c.GetTxLength(), style, dictionary));
}

// Sets the parts from year to second only. Fields written from it are expected to end in two bars
// with nothing after the seconds.
SystemTime Time(int y, int mo, int d, int h, int mi, int s) {
  SystemTime t;
  t.year = static_cast<u16>(y);
  t.month = static_cast<u16>(mo);
  t.day = static_cast<u16>(d);
  t.hour = static_cast<u16>(h);
  t.minute = static_cast<u16>(mi);
  t.second = static_cast<u16>(s);
  return t;
}

// libxml2 returns null for text that is not well formed, because recovery is not among the
// options. A document has exactly one root element, so this suits the text of a single record: a
// run of two records or an empty text fails. The options also keep the parser off the network and
// silence its messages.
bool WellFormed(const std::string& text) {
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "r.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

// The flat text has four places where one tag directly follows another, and each gains a line
// break and a single space whatever the depth. A boundary between a tag and a value is left alone,
// so no field value changes.
TEST(XmlRender, WorkedExampleAndIndentedForm) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 7);
  c.AddCString(2, "A&B");
  SystemTime t = Time(2024, 3, 5, 14, 7, 9);
  c.AddTime(4, &t);
  const std::string flat = "<DATS><f1>7</f1><f2>A&amp;B</f2><f4>2024|3|5|14|7|9||</f4></DATS>";
  EXPECT_EQ(S(ToXml(c, 0)), flat);
  EXPECT_EQ(S(ToXmlIndented(c)),
            "<DATS>\n <f1>7</f1>\n <f2>A&amp;B</f2>\n <f4>2024|3|5|14|7|9||</f4>\n </DATS>");
  EXPECT_TRUE(WellFormed(flat));
  EXPECT_TRUE(WellFormed(S(ToXmlIndented(c))));
}

TEST(XmlRender, ValueTable) {
  struct Row {
    const char* what;
    void (*write)(QornLibClient*);
    const char* expected;  // the field element
  };
  // Each row writes one field into a fresh record. The lambdas capture nothing, which lets them
  // convert to the plain function pointer in Row. For the int64 row, high word 1 and low word 1
  // give 4294967296 + 1. The literals ending in question marks are split because an unsplit one
  // would contain the trigraph for an opening brace under older language modes.
  static const Row rows[] = {
      {"null", [](QornLibClient* c) { c->AddNull(7); }, "<f7></f7>"},
      {"byte", [](QornLibClient* c) { c->AddByte(7, 200); }, "<f7>200</f7>"},
      {"long", [](QornLibClient* c) { c->AddLong(7, static_cast<u32>(-5)); }, "<f7>-5</f7>"},
      {"int64", [](QornLibClient* c) { c->AddInt64(7, 1, 1); }, "<f7>4294967297</f7>"},
      {"double", [](QornLibClient* c) { c->AddDouble(7, 2.25); }, "<f7>2.250000</f7>"},
      {"NaN", [](QornLibClient* c) { c->AddDouble(7, std::nan("")); }, "<f7>nan</f7>"},
      {"decimal", [](QornLibClient* c) { c->AddDecimalText(7, "-3.5"); }, "<f7>-3.500000</f7>"},
      {"pair", [](QornLibClient* c) { c->AddLongPair(7, 950, 0); }, "<f7>950,0</f7>"},
      {"three", [](QornLibClient* c) {
         // Twelve bytes make three words, each printed as a signed number, so 0xFFFFFFFF appears
         // as -1.
         u32 w[3] = {1, 2, 0xFFFFFFFFu};
         c->AddField(7, 'M', w, 12);
       }, "<f7>1,2,-1</f7>"},
      {"four", [](QornLibClient* c) {
         u32 w[4] = {1, 2, 3, 4};
         c->AddFourLongs(7, w);
       }, "<f7>1,2,3,4</f7>"},
      {"eight", [](QornLibClient* c) {
         u32 w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
         c->AddEightLongs(7, w);
       }, "<f7>1,2,3,4,5,6,7,8</f7>"},
      {"text", [](QornLibClient* c) { c->AddCString(7, "<a>&\t\x01\x92\xE9"); },
       "<f7>&lt;a&gt;&amp;\t.'\xC3\xA9</f7>"},
      {"time", [](QornLibClient* c) {
         SystemTime t = Time(1999, 12, 31, 23, 59, 58);
         c->AddTime(7, &t);
       }, "<f7>1999|12|31|23|59|58||</f7>"},
      {"packed, year bits 31", [](QornLibClient* c) {
         // The packed year is an offset from 2005 in six bits, read as signed by the renderer.
         // 2036 is offset 31, the largest positive value.
         SystemTime t = Time(2036, 1, 2, 3, 4, 5);
         c->AddDateTime(7, &t);
       }, "<f7>2036|1|2|3|4|5||</f7>"},
      {"packed, year bits 32", [](QornLibClient* c) {
         // 1973 is offset -32, stored as bit pattern 32. Together with the row above this pins
         // both ends of the signed range.
         SystemTime t = Time(1973, 1, 2, 3, 4, 5);
         c->AddDateTime(7, &t);
       }, "<f7>1973|1|2|3|4|5||</f7>"},
      {"typed value", [](QornLibClient* c) {
         // The byte after 'j' counts the bytes behind it, here 8. The number 5 stored inside names
         // the element; the two bytes after it become the p and l attributes.
         const u8 j[] = {'j', 8, 0x00, 5, 4, 1, 7, 0, 0, 0};
         c->AppendRaw(j, sizeof j);
       }, "<f5 p=\"4\" l=\"1\">7</f5>"},
      {"typed text", [](QornLibClient* c) {
         const u8 j[] = {'j', 7, 0x00, 5, 128, 7, 'a', '<', 'b'};
         c->AppendRaw(j, sizeof j);
       }, "<f5 p=\"128\" l=\"7\">a&lt;b</f5>"},
      {"r", [](QornLibClient* c) { c->AddField(7, 'r', "x", 1); }, "<f7>??????" "</f7>"},
      {"0", [](QornLibClient* c) { c->AddField(7, '0', "abcd", 4); }, "<f7>??????" "</f7>"},
      {"1", [](QornLibClient* c) { c->AddField(7, '1', "abcdefgh", 8); }, "<f7>??????" "</f7>"},
      {"2", [](QornLibClient* c) { c->AddField(7, '2', "abcdefghabcdefgh", 16); }, "<f7>??????" "</f7>"},
      {"sub-record body", [](QornLibClient* c) {
         // A bare field run without the eight bytes of tag and length: type 'E', number 1, then
         // the value 9 with its low byte first. It renders as a field element nested in f7, with
         // no record element between them.
         const u8 body[] = {'E', 1, 9, 0, 0, 0};
         c->AddField(7, '!', body, sizeof body);
       }, "<f7><f1>9</f1></f7>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QornLibClient c;
    c.StartRecord("DATS");
    row.write(&c);
    // A failed write ends the whole test here, while a wrong text below only marks its row and
    // lets the remaining rows run.
    ASSERT_EQ(c.GetWriteFault(), 0u);
    EXPECT_EQ(Xml(c), std::string("<DATS>") + row.expected + "</DATS>");
  }
}

// Ties two escapers together: the renderer's text output must equal FieldValue::EscapeXmlUtf8 for
// the bytes 1 to 255, so a change to one needs the same change in the other. Byte zero is not
// covered.
TEST(XmlRender, TextEscapeMatchesTheValueEscapeForEveryByte) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddString(1, reinterpret_cast<const u8*>(all.data()), static_cast<i32>(all.size()));
  FieldValue v;
  v.SetBytes(all.data(), static_cast<u32>(all.size()));
  FieldValue escaped;
  v.EscapeXmlUtf8(&escaped);
  EXPECT_EQ(Xml(c), "<DATS><f1>" + std::string(escaped.CStr(), static_cast<size_t>(escaped.GetByteCount())) +
                        "</f1></DATS>");
  EXPECT_TRUE(WellFormed(Xml(c)));
}

// The Base64 text RQEBAAAA is the six bytes 45 01 01 00 00 00 in hex, that is field type 'E',
// number 1, value 1. Raw mode therefore encodes the record's fields without its eight header
// bytes, and the tag survives as the element name.
TEST(XmlRender, RecordNamesPrefixesAndRawMode) {
  QornLibClient appe;
  appe.StartRecord("APPE");
  appe.AddLong(2, 12);
  QornLibClient appe0;
  appe0.StartRecord("APPE");
  appe0.AddLong(2, 0);
  QornLibClient item;
  item.StartRecord("ITEM");
  item.AddLong(1, 1);
  QornLibClient scr;
  scr.StartRecord("SCRB");
  scr.AddLong(1, 1);

  QornLibClient c;
  c.StartRecord("DATS");
  // The embedding order matters: the same item is added before and after "SCRB", so one copy
  // renders as elements and the other as Base64. The two "APPE" records show that a nonzero field
  // 2 replaces the tag, while zero keeps it.
  c.EmbedRecord(&appe);
  c.EmbedRecord(&appe0);
  c.EmbedRecord(&item);
  c.EmbedRecord(&scr);
  c.EmbedRecord(&item);
  c.AddLong(3, 3);
  // Raw mode is the record's own: "SCRB" turns it on for the later embedded records only.
  EXPECT_EQ(Xml(c),
            "<DATS><f12><f2>12</f2></f12><APPE><f2>0</f2></APPE><ITEM><f1>1</f1></ITEM>"
            "<SCRB>RQEBAAAA</SCRB><ITEM>RQEBAAAA</ITEM><f3>3</f3></DATS>");
  // Style 'M' names no record after its field 2.
  EXPECT_EQ(Xml(c, 'M').substr(0, 30), "<DATS><APPE><f2>12</f2></APPE>");

  // Fields 3 and 2 are added after field 1, yet the first element already carries both values in
  // its prefix. The renderer must know them before it writes any field of the record.
  QornLibClient appt;
  appt.StartRecord("APPT");
  appt.AddLong(1, 4);
  appt.AddLong(3, 5);
  appt.AddLong(2, 9);
  EXPECT_EQ(Xml(appt, 'e'),
            "<APPT><fappt_5_9_1>4</fappt_5_9_1><fappt_5_9_3>5</fappt_5_9_3><fappt_5_9_2>9</fappt_5_9_2></APPT>");
  EXPECT_EQ(Xml(appt, 'x'), "<APPT><f1>4</f1><f3>5</f3><f2>9</f2></APPT>");

  // Style 7: a field 120 switches raw mode on and is still written.
  QornLibClient seven;
  seven.StartRecord("DATS");
  seven.AddCString(120, "y");
  seven.EmbedRecord(&item);
  EXPECT_EQ(S(ToXml(seven, 1)), "<DATS><f120>y</f120><ITEM>RQEBAAAA</ITEM></DATS>");
  EXPECT_EQ(S(ToXml(seven, 0)), "<DATS><f120>y</f120><ITEM><f1>1</f1></ITEM></DATS>");
}

TEST(XmlRender, DictionaryAndGroupNames) {
  QornLibClient dictionary;
  dictionary.StartRecord("DATS");
  // Each dictionary entry is an embedded record with the field number in its field 10 and the name
  // in its field 162. Number 5 is entered twice to fix which entry counts.
  for (auto [number, name] : {std::pair<u32, const char*>{5, "Old"}, {5, "Price"}, {6, "Qty"}}) {
    QornLibClient d;
    d.StartRecord("DMEF");
    d.AddLong(10, number);
    d.AddCString(162, name);
    dictionary.EmbedRecord(&d);
  }
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(5, 1);
  // The name stored with the field differs from the dictionary's name for number 6, so the three
  // expected texts show which source each style uses: Qty for 'X', f6 for 'x' even with a
  // dictionary passed, Count for 'M'. Number 9 has no name in either source and falls back to f9.
  c.AddNamedLong(6, "Count", 2);
  const u8 j[] = {'j', 8, 0x00, 5, 4, 0, 7, 0, 0, 0};
  c.AppendRaw(j, sizeof j);
  c.AddLong(9, 3);
  // The last "DMEF" for a number wins; a typed value never takes a name.
  EXPECT_EQ(Xml(c, 'X', &dictionary),
            "<DATS><Price>1</Price><Qty>2</Qty><f5 p=\"4\" l=\"0\">7</f5><f9>3</f9></DATS>");
  EXPECT_EQ(Xml(c, 'x', &dictionary), "<DATS><f5>1</f5><f6>2</f6><f5 p=\"4\" l=\"0\">7</f5><f9>3</f9></DATS>");
  EXPECT_EQ(Xml(c, 'M'), "<DATS><f5>1</f5><Count>2</Count><f5 p=\"4\" l=\"0\">7</f5><f9>3</f9></DATS>");
}

TEST(XmlRender, IndentLimitStreamFormAndPackedDateText) {
  // The 5002 pairs hold 5002 inner and 5001 outer tag boundaries, 10003 in all, so the limit of
  // 5000 is reached well before the end. The last 21 characters, three pairs of seven, must come
  // out unbroken.
  std::string many;
  for (int i = 0; i < 5002; ++i) many += "<a></a>";
  std::string broken = BreakXmlLines(many);
  size_t breaks = 0;
  for (size_t at = broken.find(">\n <"); at != std::string::npos; at = broken.find(">\n <", at + 1)) ++breaks;
  EXPECT_EQ(breaks, 5000u);
  EXPECT_EQ(broken.substr(broken.size() - 21), "<a></a><a></a><a></a>");
  EXPECT_EQ(BreakXmlLines("<a>text</a>"), "<a>text</a>");

  QornLibClient c;
  c.AddStreamMagic();
  c.StartRecord("DATS");
  c.AddLong(1, 1);
  c.StartRecord("DATS");
  c.AddLong(2, 2);
  EXPECT_EQ(S(ToXmlStream(c, 1)), "<QORN><DATS><f1>1</f1></DATS><DATS><f2>2</f2></DATS></QORN>");
  EXPECT_EQ(S(ToXml(c, 0)), "<DATS><f2>2</f2></DATS>");  // the open record, as itself
  EXPECT_EQ(S(ToXmlStream(c, 0)), "<DATS><f1>1</f1></DATS><DATS><f2>2</f2></DATS>");
  // Without the leading magic no wrapper is written, even though flag bit 0 is set.
  QornLibClient plain;
  plain.StartRecord("DATS");
  plain.AddLong(1, 1);
  EXPECT_EQ(S(ToXmlStream(plain, 1)), "<DATS><f1>1</f1></DATS>");
  QornLibClient empty;
  EXPECT_EQ(S(ToXmlStream(empty, 1)), "");

  // Year bits 33: the renderers read 1974, the date text 2038.
  const u32 word = (33u << 26) | (2u << 22) | (3u << 17) | (4u << 12) | (5u << 6) | 6u;
  char text[64];
  // Unsigned, year bits 33 give 2005 + 33 = 2038; as a signed six-bit number they are 33 - 64 =
  // -31, which gives 1974. In this form minutes and seconds are padded to two digits and the hour
  // is not.
  FormatPackedDateTime(&word, 4, text);
  EXPECT_STREQ(text, "2038-2-3 4:05:06");
  // The buffer still holds the previous date, so this also shows that a wrong length overwrites it
  // with an empty text.
  FormatPackedDateTime(&word, 3, text);
  EXPECT_STREQ(text, "");
  QornLibClient d;
  d.StartRecord("DATS");
  d.AddField(1, '.', &word, 4);
  EXPECT_EQ(Xml(d), "<DATS><f1>1974|2|3|4|5|6||</f1></DATS>");
}

// Masking belongs to the forms that take a client, not to RecordsToXml. It depends on the record
// tag, the field number and, for 601, the value being text. The mask is eight asterisks whatever
// the length, so the 11-character and 7-character values look alike.
TEST(XmlRender, TraceFormsLeaveLoginSecretsOut) {
  QornLibClient login;
  login.StartRecord("LGIN");
  login.AddCString(120, "app");
  login.AddCString(2, "user");
  login.AddCString(3, "secret&pass");
  login.AddCString(601, "key-123");
  login.AddLong(601, 4);  // a number 601 (flags elsewhere) is no key
  const std::string masked =
      "<LGIN><f120>app</f120><f2>user</f2><f3>********</f3><f601>********</f601><f601>4</f601></LGIN>";
  EXPECT_EQ(S(ToXml(login, 0)), masked);
  EXPECT_EQ(S(ToXmlStream(login, 0)), masked);
  EXPECT_EQ(S(ToXmlIndented(login)).find("secret"), std::string::npos);
  // The renderer itself writes what the record holds.
  EXPECT_NE(Xml(login).find("<f3>secret&amp;pass</f3>"), std::string::npos);
  // Field 3 of other records is not a password.
  QornLibClient other;
  other.StartRecord("DATS");
  other.AddCString(3, "x");
  EXPECT_EQ(S(ToXml(other, 0)), "<DATS><f3>x</f3></DATS>");
}

TEST(XmlRender, DamagedRecordsStayInsideTheirBytes) {
  QornLibClient inner;
  inner.StartRecord("ITEM");
  inner.AddCString(1, "abc");
  inner.AddLong(2, 2);
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 1);
  c.EmbedRecord(&inner);
  const u8 body[] = {'E', 1, 9, 0, 0, 0};
  c.AddField(7, '!', body, sizeof body);
  std::vector<u8> bytes(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
  const std::string whole = Xml(c);
  EXPECT_TRUE(WellFormed(whole));
  // Every prefix, and the record's length word claiming more than there is.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    // A vector of exactly the cut size leaves no valid bytes behind the prefix, so a memory
    // checker can notice a read past it.
    std::vector<u8> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    std::string text = S(RecordsToXml(copy.data(), static_cast<i32>(copy.size()), 'x', nullptr));
    EXPECT_LE(text.size(), whole.size() + 16);
  }
  std::vector<u8> lying = bytes;
  // Bytes 4 to 7 are the record's length word, low byte first. It now claims 0x7F0000FF bytes,
  // still positive as an i32, and the walk must stop at the end of the data instead, giving the
  // undamaged text.
  lying[4] = 0xFF;
  lying[7] = 0x7F;
  EXPECT_EQ(S(RecordsToXml(lying.data(), static_cast<i32>(lying.size()), 'x', nullptr)), whole);
  // A filler byte ends the record and the run; a length word below 8 is a record without fields.
  std::vector<u8> filler = bytes;
  // Offset 14 is the first byte after the eight header bytes and the six bytes of field 1, so the
  // filler stands where the next field would begin.
  filler.insert(filler.begin() + 14, '-');
  EXPECT_EQ(S(RecordsToXml(filler.data(), static_cast<i32>(filler.size()), 'x', nullptr)), "<DATS><f1>1</f1></DATS>");
  // Both length words are zero, yet the second record is found: the walk has to advance by at
  // least the header's eight bytes, or it would never leave the first one.
  const u8 tiny[] = {'A', 'B', 'C', 'D', 0, 0, 0, 0, 'E', 'F', 'G', 'H', 0, 0, 0, 0};
  EXPECT_EQ(S(RecordsToXml(tiny, sizeof tiny, 'x', nullptr)), "<ABCD></ABCD><EFGH></EFGH>");
  // A tag that is not a name cannot open markup of its own.
  const u8 odd[] = {'<', 'a', '>', 0, 8, 0, 0, 0};
  // Each of the three tag bytes that cannot stand in a name, the zero included, becomes one
  // underscore, so the name keeps its four characters.
  EXPECT_EQ(S(RecordsToXml(odd, sizeof odd, 'x', nullptr)), "<_a__></_a__>");
}

TEST(XmlRender, DeepNestingEndsInBase64) {
  QornLibClient inner;
  inner.StartRecord("LEAF");
  inner.AddLong(1, 1);
  // Every pass wraps the previous record in one more "NEST", which puts "LEAF" 100 levels down.
  for (int i = 0; i < 100; ++i) {
    QornLibClient outer;
    outer.StartRecord("NEST");
    outer.EmbedRecord(&inner);
    inner.Clear();
    inner.StartRecord("NEST");
    // StartRecord has already written a header for inner, so outer's own eight header bytes are
    // skipped and only its fields are copied.
    inner.AppendRaw(outer.GetTxBuffer() + 8, outer.GetTxLength() - 8);
  }
  std::string text = Xml(inner);
  EXPECT_TRUE(WellFormed(text));
  // The missing tag shows that the walk gave up nesting before it reached the innermost record.
  EXPECT_EQ(text.find("LEAF"), std::string::npos);
}

}  // namespace
