// The record cursor: walk order with and without the last-occurrence mode, fillers, getters, names and
// the lookups by number and template.
#include "records/client/qorn_lib_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <iterator>

#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

using rectest::Bytes;

namespace {

// The fields given as hex text go behind an 8-byte header: the tag, then a length word that starts
// as zeros and is patched once the size is known.
std::vector<u8> Record(const std::string& fields) {
  std::vector<u8> r = Bytes("'DATS' 00 00 00 00 " + fields);
  // The length word counts the header too, so Record("2D 2D") stores 10.
  lw::foundation::StoreU32(r.data() + 4, static_cast<u32>(r.size()));
  return r;
}

// Packs each step into one number, id * 100 + value, so one vector comparison checks order and
// content together. This is unambiguous while the values stay below 100. The mode has to be set
// before the first Next, as it is here.
std::vector<u32> Walk(const std::vector<u8>& rec, i32 lastOnly) {
  QornLibClientDecoder d(rec.data(), static_cast<i32>(rec.size()));
  d.lastOccurrenceOnly = lastOnly;
  std::vector<u32> ids;
  while (d.Next()) ids.push_back(d.GetId() * 100 + static_cast<u32>(d.GetLong()));
  return ids;
}

TEST(Decoder, WalkOrderAndLastOccurrence) {
  // Fields 5 (=1), 7 (=2), 5 (=3), with fillers between and behind.
  std::vector<u8> rec = Record("45 05 01 00 00 00 2D 2D 45 07 02 00 00 00 45 05 03 00 00 00 2D 2D 2D");
  // Field 5 with value 1 gives 501, field 7 with value 2 gives 702, and the second field 5 gives
  // 503; the 2D fillers add no step.
  EXPECT_EQ(Walk(rec, 0), (std::vector<u32>{501, 702, 503}));
  // The first field 5 is dropped because another follows. The survivors keep the order of their
  // last occurrences, so 702 now comes first.
  EXPECT_EQ(Walk(rec, 1), (std::vector<u32>{702, 503}));
  // Only fillers: no step at all.
  EXPECT_TRUE(Walk(Record("2D 2D"), 0).empty());
  EXPECT_TRUE(Walk(Record(""), 1).empty());
  // Reset starts again; the mode's table is rebuilt.
  QornLibClientDecoder d(rec.data(), static_cast<i32>(rec.size()));
  d.lastOccurrenceOnly = 1;
  while (d.Next()) {
  }
  // The mode flag survives Reset: the next step is field 7, where a plain walk would start with
  // field 5 again.
  d.Reset();
  ASSERT_EQ(d.Next(), 1u);
  EXPECT_EQ(d.GetId(), 7u);
}

TEST(Decoder, LastOccurrenceOnLargeRecords) {
  // 10 000 fields over 100 numbers: each number's last field, in the order of those last fields.
  QornLibClient c;
  c.StartRecord("DATS");
  // Number k is last written at i = 9900 + k, so the hundred survivors carry 9900 to 9999 in
  // ascending order. Number 0 is among them and counts as an ordinary field here.
  for (i32 i = 0; i < 10000; ++i) c.AddLong(static_cast<u32>(i % 100), static_cast<u32>(i));
  QornLibClientDecoder d(&c);
  d.lastOccurrenceOnly = 1;
  i32 n = 0;
  while (d.Next()) {
    EXPECT_EQ(d.GetLong(), 9900 + n);
    ++n;
  }
  EXPECT_EQ(n, 100);
}

TEST(Decoder, UnknownTypeGivesOneEmptyStep) {
  // A whole field 5, then the byte 07, which is no known type letter, then a well-formed field 6.
  std::vector<u8> rec = Record("45 05 01 00 00 00 07 45 06 01 00 00 00");
  QornLibClientDecoder d(rec.data(), static_cast<i32>(rec.size()));
  ASSERT_EQ(d.Next(), 1u);
  ASSERT_EQ(d.Next(), 1u);
  // The empty step reports id 0 with no data, but keeps the offending letter so that a caller can
  // tell what stopped the walk.
  EXPECT_EQ(d.GetId(), 0u);
  EXPECT_EQ(d.GetType(), 7);
  EXPECT_EQ(d.GetData(), nullptr);
  EXPECT_EQ(d.GetLength(), 0);
  // Field 6 is not reached: an unknown letter gives no length by which to step over it.
  EXPECT_EQ(d.Next(), 0u);
  // A field cut short by the end of the range is no field either.
  std::vector<u8> cut = Record("45 05 01 00");
  // The long needs four value bytes and the range ends after two. The result is again one step
  // with id 0, followed by the end of the walk.
  QornLibClientDecoder e(cut.data(), static_cast<i32>(cut.size()));
  ASSERT_EQ(e.Next(), 1u);
  EXPECT_EQ(e.GetId(), 0u);
  EXPECT_EQ(e.Next(), 0u);
}

TEST(Decoder, EmptySources) {
  // No record was started in this client, so there is nothing to walk.
  QornLibClient nothing;
  QornLibClientDecoder a(&nothing);
  EXPECT_EQ(a.Next(), 0u);
  QornLibClientDecoder b(static_cast<QornLibClient*>(nullptr));
  EXPECT_EQ(b.Next(), 0u);
  // A lookup without a source hands back the caller's default.
  EXPECT_EQ(b.FindLong(1, 0, -4), -4);
  std::vector<u8> rec = Record("");
  // Eight bytes are the header alone, so the field range is empty.
  QornLibClientDecoder c(rec.data(), 8);
  EXPECT_EQ(c.Next(), 0u);
}

TEST(Decoder, WalksToTheWritePositionNotTheLengthWord) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 1);
  c.AddLong(2, 2);
  // 14 is the 8-byte header plus one 6-byte field: letter, number and four value bytes.
  lw::foundation::StoreU32(c.GetTxBuffer() + 4, 14);  // claims the first field only
  QornLibClientDecoder d(&c);
  i32 n = 0;
  while (d.Next()) ++n;
  // Both fields are delivered, so a decoder built on a client takes its end from the client and
  // not from the patched word.
  EXPECT_EQ(n, 2);
}

TEST(Decoder, GetText) {
  QornLibClient c;
  c.StartRecord("DATS");
  // The writer takes an unsigned word; the cast keeps the bits, and the text getter must show them
  // as signed again.
  c.AddLong(1, static_cast<u32>(-12));
  c.AddString(2, reinterpret_cast<const u8*>(""), 0);
  c.AddDouble(3, 2.5);
  c.AddCString(4, "plain");
  c.AddLongPair(5, 7, 0);
  QornLibClientDecoder d(&c);
  std::vector<std::string> texts;
  while (d.Next()) texts.push_back(d.GetText().GetText());
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "-12");
  EXPECT_EQ(texts[1], "");
  // The expected text comes from FieldValue's own conversion, which ties the two together without
  // fixing a number format here.
  FieldValue v;
  v.SetDouble(2.5);
  v.ConvertToText();
  EXPECT_EQ(texts[2], v.CStr());
  EXPECT_EQ(texts[3], "plain");
  // The text form of a pair is left open; it just must not be empty.
  EXPECT_FALSE(texts[4].empty());
}

TEST(Decoder, GetDateTime) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddCString(1, "2026-03-04 05:06:07");
  c.AddCString(2, "no date here");
  // The third member is the weekday and the fourth the day of the month, so this stands for 30
  // June 2025, 01:02:03.
  SystemTime y{2025, 6, 0, 30, 1, 2, 3, 0};
  c.AddTime(3, &y);
  c.AddLong(4, 5);
  QornLibClientDecoder d(&c);
  SystemTime out{};
  ASSERT_EQ(d.Next(), 1u);
  ASSERT_EQ(d.GetDateTime(&out), 1);
  EXPECT_EQ(out.year, 2026);
  EXPECT_EQ(out.day, 4);
  ASSERT_EQ(d.Next(), 1u);
  // Filled with ones so that a year written by the failing call would show.
  SystemTime untouched{1, 1, 1, 1, 1, 1, 1, 1};
  SystemTime t = untouched;
  EXPECT_EQ(d.GetDateTime(&t), 0);  // a failed parse is a failure, and out stays as it was
  EXPECT_EQ(t.year, 1);
  ASSERT_EQ(d.Next(), 1u);
  ASSERT_EQ(d.GetDateTime(&out), 1);
  EXPECT_EQ(out.year, 2025);
  EXPECT_EQ(out.minute, 2);
  ASSERT_EQ(d.Next(), 1u);
  // A plain number is not taken for a date, even though the field itself is sound.
  EXPECT_EQ(d.GetDateTime(&t), 0);
}

// Every writer of a date, read back through every getter of one: the same date and time to the second.
TEST(Decoder, EveryDateWriterReadsBackThroughEveryDateGetter) {
  // The last writer in the table spells this same moment as a literal, and so does the expected
  // vector below; all three must change together. Weekday and milliseconds are not compared, as a
  // date written as text carries neither.
  const SystemTime when{2024, 3, 5, 15, 10, 30, 5, 0};
  // The name appears in failure messages. The lambdas capture nothing, which is what lets them
  // convert to plain function pointers.
  struct Writer {
    const char* name;
    void (*write)(QornLibClient* c, const SystemTime& t);
  } writers[] = {
      {"AddTime ('y')", [](QornLibClient* c, const SystemTime& t) { c->AddTime(7, &t); }},
      {"AddDateTime (packed '.')", [](QornLibClient* c, const SystemTime& t) { c->AddDateTime(7, &t); }},
      {"AddTmDateTime", [](QornLibClient* c, const SystemTime& t) {
         struct tm tm {};
         // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
         tm.tm_year = t.year - 1900, tm.tm_mon = t.month - 1, tm.tm_mday = t.day;
         tm.tm_hour = t.hour, tm.tm_min = t.minute, tm.tm_sec = t.second;
         c->AddTmDateTime(7, &tm);
       }},
      {"AddTimeValue", [](QornLibClient* c, const SystemTime& t) {
         FieldValue v;
         v.SetSystemTime(t);
         c->AddTimeValue(7, &v);
       }},
      {"AddValue of a date", [](QornLibClient* c, const SystemTime& t) {
         FieldValue v;
         v.SetSystemTime(t);
         c->AddValue(7, &v);
       }},
      {"AddNamedTime", [](QornLibClient* c, const SystemTime& t) { c->AddNamedTime(7, "When", &t); }},
      {"AddNamedRDateTime", [](QornLibClient* c, const SystemTime& t) {
         const RDateTime d(t);
         c->AddNamedRDateTime(7, "When", &d);
       }},
      {"AddNamedTimeValue", [](QornLibClient* c, const SystemTime& t) {
         FieldValue v;
         v.SetSystemTime(t);
         c->AddNamedTimeValue(7, "When", &v);
       }},
      {"a date as text", [](QornLibClient* c, const SystemTime&) { c->AddCString(7, "2024-03-15 10:30:05"); }},
  };
  // A getter reports true when it both found field 7 and got a date out of it.
  struct Getter {
    const char* name;
    bool (*read)(QornLibClient* c, SystemTime* out);
  } getters[] = {
      {"decoder GetDateTime", [](QornLibClient* c, SystemTime* out) {
         QornLibClientDecoder d(c);
         return d.Next() == 1 && d.GetDateTime(out) == 1;
       }},
      {"decoder FindValue, converted", [](QornLibClient* c, SystemTime* out) {
         QornLibClientDecoder d(c);
         FieldValue v;
         // The value arrives in whatever form the writer chose, text included, so it has to be
         // converted before GetSystemTime may read it.
         if (!d.FindValue(7, &v, 0) || !v.ConvertToSystemTime()) return false;
         *out = v.GetSystemTime();
         return true;
       }},
      {"client GetFieldValue, converted", [](QornLibClient* c, SystemTime* out) {
         FieldValue v;
         if (!c->GetFieldValue(7, &v, 0) || !v.ConvertToSystemTime()) return false;
         *out = v.GetSystemTime();
         return true;
       }},
  };
  for (const Writer& w : writers) {
    for (const Getter& g : getters) {
      // A fresh client for each of the 27 pairs, so field 7 is the one just written and not one
      // left by an earlier writer.
      QornLibClient c;
      c.StartRecord("DATS");
      w.write(&c, when);
      SystemTime out{};
      // A failed read ends the test, since out would hold nothing worth comparing; a wrong date is
      // reported and the remaining pairs still run.
      ASSERT_TRUE(g.read(&c, &out)) << w.name << " / " << g.name;
      const std::vector<u16> got = {out.year, out.month, out.day, out.hour, out.minute, out.second};
      EXPECT_EQ(got, (std::vector<u16>{2024, 3, 15, 10, 30, 5})) << w.name << " / " << g.name;
    }
  }
}

TEST(Decoder, NamesFromGroups) {
  // 256 characters is one more than a single byte can count. The field is still written, but it
  // reads back without a name.
  std::string longName(256, 'n');
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddNamedLong(1, "First", 1);
  c.AddLong(2, 2);
  c.AddNamedLong(3, longName.c_str(), 3);
  c.AddNamedCString(4, "Fourth", "x");
  QornLibClientDecoder d(&c);
  std::vector<std::string> names;
  while (d.Next()) names.push_back(d.GetName().GetText());
  // The second entry shows that a name does not carry over to the next, unnamed field.
  EXPECT_EQ(names, (std::vector<std::string>{"First", "", "", "Fourth"}));

  // The last-occurrence mode keeps each delivered field's own name.
  QornLibClient e;
  e.StartRecord("DATS");
  // This field is superseded by the later, unnamed field 1, and its name must vanish with it.
  e.AddNamedLong(1, "Dropped", 1);
  e.AddLong(2, 2);
  e.AddLong(1, 3);
  QornLibClientDecoder f(&e);
  f.lastOccurrenceOnly = 1;
  ASSERT_EQ(f.Next(), 1u);
  EXPECT_EQ(f.GetId(), 2u);
  EXPECT_STREQ(f.GetName().GetText(), "");
  ASSERT_EQ(f.Next(), 1u);
  EXPECT_EQ(f.GetLong(), 3);
  // Field 1 is delivered with value 3 and no name; "Dropped" here would mean the name was looked
  // up by number instead of by position.
  EXPECT_STREQ(f.GetName().GetText(), "");
}

TEST(Decoder, CopiesFieldsWithTheirGroups) {
  QornLibClient c;
  c.StartRecord("DATS");
  // A null value is written as well, so the copy has to reproduce a marked field that has no
  // value.
  c.AddNamedValueWithMark(1, "Mark", nullptr);
  FieldValue v;
  v.SetLong(4);
  c.AddNamedValueWithMark(1, "Mark", &v);
  c.AddDecimalText(2, "-1.25");
  QornLibClient out;
  out.StartRecord("DATS");
  QornLibClientDecoder d(&c);
  while (d.Next()) out.AddDecodedField(&d, 1);
  // Comparing bytes is stricter than comparing values: a copy that lost a name or the mark, or
  // wrote the decimal in another form, would differ.
  EXPECT_EQ(rectest::Hex(rectest::TxBytes(out)), rectest::Hex(rectest::TxBytes(c)));
}

TEST(Decoder, LookupsByNumber) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddCString(9, "one");
  c.AddLong(3, 33);
  c.AddCString(9, "two");
  c.AddCString(9, "three");
  QornLibClientDecoder d(&c);
  // One step is taken first, so the lookups below run with the cursor in the middle of a walk.
  ASSERT_EQ(d.Next(), 1u);
  // Occurrences count from 0 among the fields of that number: "one", "two" and "three" are 0, 1
  // and 2. A negative occurrence acts as 0, and one past the last gives an empty text.
  EXPECT_STREQ(d.FindText(9, 1).GetText(), "two");
  EXPECT_STREQ(d.FindText(9, -1).GetText(), "one");
  EXPECT_STREQ(d.FindText(9, 5).GetText(), "");
  EXPECT_EQ(d.FindLong(3, 0, -1), 33);
  EXPECT_EQ(d.FindLong(4, 0, -1), -1);
  FieldValue v;
  EXPECT_EQ(d.FindValue(3, &v, 0), 1u);
  EXPECT_EQ(v.GetLong(), 33);
  EXPECT_EQ(d.FindValue(8, &v, 0), 0u);
  // The walk stays where it was.
  ASSERT_EQ(d.Next(), 1u);
  // This is the second field of the record, the one that follows the single step taken before the
  // lookups.
  EXPECT_EQ(d.GetId(), 3u);
}

// Embeds a small record with the name in field 100 and the value in field 101. The tag is a
// parameter so that the test can also plant a record that must not count as a template.
void AddTemplate(QornLibClient* c, const char* tag, const char* name, i32 value) {
  QornLibClient t;
  t.StartRecord(tag);
  t.AddCString(100, name);
  t.AddLong(101, static_cast<u32>(value));
  c->EmbedRecordBytes(t.GetTxBuffer(), t.GetTxLength());
}

TEST(Decoder, TemplateLookups) {
  // The candidates carry the values 1 to 4, so the number returned tells which of them answered.
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddCString(100, "Limit");  // a field 100 outside a template is no template
  c.AddLong(101, 1);
  AddTemplate(&c, "OTHR", "Limit", 2);
  AddTemplate(&c, "TMPF", "LIMIT", 3);
  AddTemplate(&c, "TMPF", "Limit", 4);
  c.AddLong(7, 70);
  QornLibClientDecoder d(&c);
  FieldValue v;
  // The name matches without regard to case and the first TMPF record wins, so the answer is 3:
  // the loose fields (1) and the OTHR record (2) are passed over, and 4 comes too late.
  EXPECT_EQ(d.FindTemplate("limit", &v), 1u);
  EXPECT_EQ(v.GetLong(), 3);
  EXPECT_EQ(d.FindTemplate("none", &v), 0u);
  EXPECT_EQ(d.GetTemplateLong("limit", -1), 3);
  EXPECT_EQ(d.GetTemplateLong("none", -1), -1);
  EXPECT_STREQ(d.GetTemplateText("limit", "dflt", 1).GetText(), "3");
  EXPECT_STREQ(d.GetTemplateText("none", "dflt", 1).GetText(), "dflt");
  // The field is preferred to the template: field 7 exists and gives 70. Number 0 falls through to
  // the template's 3, and with neither present the default is returned.
  EXPECT_STREQ(d.GetFieldOrTemplateText(7, "limit", "dflt", 1).GetText(), "70");
  EXPECT_STREQ(d.GetFieldOrTemplateText(0, "limit", "dflt", 1).GetText(), "3");
  EXPECT_STREQ(d.GetFieldOrTemplateText(8, "none", "dflt", 1).GetText(), "dflt");
}

}  // namespace

// The value of each step is read on demand; it must be the value the field's own decode gives, for every
// layout the walk meets (fixed letters, texts, dates, groups, prefixed fields, a field cut short).
TEST(Decoder, ValueOfEveryStepIsTheFieldsValue) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 42);
  c.AddCString(2, "text");
  c.AddDouble(3, 2.5);
  const SystemTime when{2024, 3, 5, 15, 10, 30, 5, 0};
  c.AddDateTime(4, &when);
  c.AddTime(5, &when);
  c.AddNamedLong(6, "Amount", 7);
  c.AddNamedCString(7, "Label", "named");
  // 300 does not fit in one byte, unlike the numbers above, so this field needs a wider form of
  // the number.
  c.AddInt64(300, 1, 2);
  // The bytes are copied out of the client so that hand-made ones can be appended behind them.
  std::vector<u8> rec(c.GetTxBuffer(), c.GetTxWritePos());
  rec.insert(rec.end(), {'$', 'E', 9, 1, 0, 0, 0, '-', 's', 10});  // prefixed, filler, cut short
  lw::foundation::StoreU32(rec.data() + 4, static_cast<u32>(rec.size()));

  QornLibClientDecoder d(rec.data(), static_cast<i32>(rec.size()));
  // A second reader over the same bytes, moved in step with d; it starts behind the 8-byte header.
  const u8* p = rec.data() + 8;
  const u8* end = rec.data() + rec.size();
  i32 steps = 0;
  // The decoder passes over fillers by itself, while the reference reader is moved past them by
  // hand before each field.
  while (d.Next()) {
    while (p < end && *p == '-') ++p;
    FieldValue expected;
    u32 id = 0;
    const u8* data = nullptr;
    i32 length = 0;
    u8 type = 0;
    // New in each step, so no group data can carry over from the field before.
    QornLibClient meta;
    QornLibClient::NextFieldWithMeta(&p, end, &id, &data, &length, &type, &expected, &meta, nullptr);
    const FieldValue& got = d.GetValue();
    char a[64] = {}, b[64] = {};
    got.ToString(a, sizeof a);
    expected.ToString(b, sizeof b);
    // Type and subtype are compared besides the text because different types can print alike, such
    // as the number 42 and the text "42".
    EXPECT_EQ(got.type, expected.type) << "step " << steps;
    EXPECT_EQ(got.subtype, expected.subtype) << "step " << steps;
    EXPECT_STREQ(a, b) << "step " << steps;
    EXPECT_EQ(&d.GetValue(), &got);  // a second call reads nothing again
    ++steps;
    // With a null p the reference reader has no position left, so the loop must not go round
    // again.
    if (!p) break;
  }
  // Eight fields from the client, the prefixed one and the one cut short; the filler between them
  // is no step.
  EXPECT_EQ(steps, 10);
  EXPECT_EQ(d.Next(), 0u);
}

// The date letters are read from their bytes without a value; what they give must be what the value's
// conversion gives, over the whole range of the packed word and odd 'y' bytes (negative members).
TEST(Decoder, DateGetterAgreesWithTheValueOverOddBytes) {
  u32 seed = 12345;
  // A linear congruential generator with a fixed seed: each run produces the same bytes, so a
  // reported record number can be reproduced. The unsigned arithmetic wraps, which is well
  // defined.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (i32 i = 0; i < 2000; ++i) {
    std::vector<u8> rec = Record("");
    const u32 word = next();
    // The word is laid out lowest byte first: 0x11223344 becomes 44 33 22 11.
    const u8 dotField[] = {'.', 1, static_cast<u8>(word), static_cast<u8>(word >> 8), static_cast<u8>(word >> 16),
                           static_cast<u8>(word >> 24)};
    rec.insert(rec.end(), std::begin(dotField), std::end(dotField));
    rec.push_back('y');
    rec.push_back(2);
    // The 'y' field has 15 value bytes. Each takes the top byte of a draw, because the low bits of
    // such a generator repeat after short periods.
    for (i32 k = 0; k < 15; ++k) rec.push_back(static_cast<u8>(next() >> 24));
    lw::foundation::StoreU32(rec.data() + 4, static_cast<u32>(rec.size()));
    QornLibClientDecoder d(rec.data(), static_cast<i32>(rec.size()));
    for (i32 f = 0; f < 2; ++f) {
      ASSERT_EQ(d.Next(), 1u);
      SystemTime fast{}, slow{};
      const i32 ok = d.GetDateTime(&fast);
      FieldValue v;
      // A copy, because the conversion changes the value in place and GetValue hands out a const
      // reference.
      v.Assign(d.GetValue());
      // Success needs both the conversion's own yes and a result of the system time type.
      const i32 want = v.ConvertToSystemTime() && v.type == kFvSystemTime;
      ASSERT_EQ(ok, want) << "record " << i << " field " << f;
      if (want) slow = v.GetSystemTime();
      // Covers weekday and milliseconds too. When no date is wanted slow stays all zero, so this
      // also checks that a refused read left fast untouched.
      EXPECT_EQ(0, std::memcmp(&fast, &slow, sizeof fast)) << "record " << i << " field " << f;
    }
  }
}
