// Named fields: golden group bytes, the plain-names flag, length words inside sub-records, and the
// round trip through the META record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rdecimal.h"
#include "foundation/values/rstring.h"
#include "platform/testing/fake_clock.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

using rectest::Bytes;
using rectest::Hex;
using rectest::Le32;
using rectest::TxBytes;
using rectest::TxFields;

namespace {

// The clock member exists before the constructor's body runs, so the wall time can be set there.
// setenv replaces a TZ already present, and tzset must follow it for the C library's local-time
// calls to use the new zone.
struct FixedUtcClock {
  FixedUtcClock() {
    setenv("TZ", "UTC", 1);
    tzset();
    clock.SetWallMs(1797260645000);  // 2026-12-14 15:04:05 UTC
  }
  plat::test_support::FakeClock clock;
};

// One decoded field. cursor points into the vector given to Read, so that vector must stay alive
// while cursor is compared; data is a copy and stays good without it.
struct Decoded {
  const u8* cursor = nullptr;
  u32 id = 0;
  u8 type = 0;
  std::vector<u8> data;
  ByteRange span;
  const u8* rawData = nullptr;
  i32 length = 0;
};

// Takes a single NextField step from the front of fields. A null meta asks for the bare field
// alone; otherwise the group's name and other items are collected in *meta. A caller learns how
// far the step went from cursor, not from a return value.
Decoded Read(const std::vector<u8>& fields, QornLibClient* meta) {
  Decoded d;
  const u8* p = fields.data();
  FieldValue value;
  QornLibClient::NextField(&p, fields.data() + fields.size(), &d.id, &d.rawData, &d.length, &d.type, &value,
                           meta, &d.span);
  d.cursor = p;
  // length counts only when rawData is set; a field without data leaves the copy empty.
  if (d.rawData) d.data.assign(d.rawData, d.rawData + d.length);
  return d;
}

// String literals pick the const char* overloads, so these rows go through WriteNamed and not
// through the single-step writers. The u32 after '*' counts itself but not the '*': for "long"
// that is 4 for the word, 5 for the name item, 1 for the item-1 code and 6 for the field, 16 or
// 0x10.
TEST(NamedFields, GoldenGroups) {
  struct Row {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so each row builds its
    // arguments inside its own body.
    void (*write)(QornLibClient&);
    const char* bytes;
  } rows[] = {
      {"long", [](QornLibClient& c) { c.AddNamedLong(7, "abc", 5); },
       "2A 10 00 00 00 02 03 'abc' 01 45 07 05 00 00 00"},
      {"start address",
       [](QornLibClient& c) {
         // Four different bytes make a change of byte order visible. The number 1 and the name
         // passed below are both dropped by the writer, which puts 200 (C8) and "StartAddress" in
         // their place.
         u32 a = 0xB3B2B1B0;
         c.AddNamedStartAddress(1, "ignored", &a);
       },
       "2A 19 00 00 00 02 0C 'StartAddress' 01 30 C8 B0 B1 B2 B3"},
      {"text", [](QornLibClient& c) { c.AddNamedCString(9, "Nm", "hi"); },
       "2A 0E 00 00 00 02 02 'Nm' 01 74 09 02 'hi'"},
      {"null text", [](QornLibClient& c) { c.AddNamedCString(9, "Nm", nullptr); },
       "2A 0C 00 00 00 02 02 'Nm' 01 74 09 00"},
      {"null", [](QornLibClient& c) { c.AddNamedNull(3, "x"); }, "2A 0A 00 00 00 02 01 'x' 01 41 03"},
      {"byte", [](QornLibClient& c) { c.AddNamedByte(3, "x", 0xAB); }, "2A 0B 00 00 00 02 01 'x' 01 42 03 AB"},
      {"wide number", [](QornLibClient& c) { c.AddNamedLong(300, "x", -1); },
       "2A 11 00 00 00 02 01 'x' 01 C5 2C 01 00 00 FF FF FF FF"},
      {"long pair", [](QornLibClient& c) { c.AddNamedLongPair(4, "p", 1, 2); },
       "2A 12 00 00 00 02 01 'p' 01 49 04 01 00 00 00 02 00 00 00"},
      {"int64", [](QornLibClient& c) { c.AddNamedInt64(4, "q", 1, 2); },
       "2A 12 00 00 00 02 01 'q' 01 65 04 01 00 00 00 02 00 00 00"},
      {"double", [](QornLibClient& c) { c.AddNamedDouble(4, "d", 1.0); },
       "2A 12 00 00 00 02 01 'd' 01 69 04 00 00 00 00 00 00 F0 3F"},
      {"value with mark",
       [](QornLibClient& c) {
         // The mark goes behind the field but still inside the group, so its three bytes (03 01
         // 'O') count in the length: 4 + 3 + 1 + 6 + 3 = 17, or 0x11.
         FieldValue v;
         v.SetLong(2);
         c.AddNamedValueWithMark(6, "m", &v);
       },
       "2A 11 00 00 00 02 01 'm' 01 45 06 02 00 00 00 03 01 'O'"},
      {"long with code", [](QornLibClient& c) { c.AddNamedLongWithCode(6, "c", 9); },
       "2A 14 00 00 00 02 01 'c' 01 45 06 09 00 00 00 04 04 04 00 00 00"},
      {"null with code", [](QornLibClient& c) { c.AddNamedNullWithCode(6, "c"); },
       "2A 10 00 00 00 02 01 'c' 01 41 06 04 04 05 00 00 00"},
      {"xml text", [](QornLibClient& c) { c.AddNamedXmlText(2, "x", reinterpret_cast<const u8*>("a&lt;b"), 6); },
       "2A 11 00 00 00 02 01 'x' 01 73 02 03 00 00 00 'a<b'"},
      {"decimal", [](QornLibClient& c) {
         // The decimal travels as text, so the trailing zero of "-12.50" must survive, and the
         // field is a 't' of six bytes.
         RDecimal d;
         d.Parse("-12.50");
         c.AddNamedDecimal(8, "amt", &d);
       },
       "2A 13 00 00 00 02 03 'amt' 01 74 08 06 '-12.50'"},
  };
  // A new client for each row leaves exactly one group behind the record header, so the group's
  // bytes can be compared whole.
  for (const Row& r : rows) {
    QornLibClient c;
    c.StartRecord("DATS");
    r.write(c);
    EXPECT_EQ(Hex(TxFields(c)), Hex(Bytes(r.bytes))) << r.what;
    // The word at offset 4 is the record's own length, header included; it has to follow the
    // group's growth as well.
    EXPECT_EQ(Le32(c.GetTxBuffer() + 4), static_cast<u32>(c.GetTxLength())) << r.what;
    // Zero can stand for "no open group" because an open group's offset is that of the byte after
    // its '*', which is at least 1.
    EXPECT_EQ(c.GetOpenGroupOffset(), 0) << r.what;
  }
}

TEST(NamedFields, StartupErrorRecordLayout) {
  // Must be in place before AddNamedDateTimeNow, whose four value bytes are fixed in the expected
  // record.
  FixedUtcClock clock;
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddNamedDateTimeNow(105, "LogDt");
  c.AddNamedCString(120, "CommandLine", "run -x");
  c.AddNamedLong(110, "FinalStatus", -1);
  c.AddNamedCString(111, "Msg1", "bad");
  c.AddNamedCString(112, "Msg2", "");
  // The record length adds the 8-byte header and five groups, each one '*' longer than its length
  // word says: 8 + 19 + 28 + 25 + 18 + 15 = 113, or 0x71. The empty Msg2 still gets a group, since
  // an empty text writes a field of length zero.
  EXPECT_EQ(Hex(TxBytes(c)), Hex(Bytes("'DATS' 71 00 00 00"
                                       " 2A 12 00 00 00 02 05 'LogDt' 01 2E 69 05 F1 1C 57"
                                       " 2A 1B 00 00 00 02 0B 'CommandLine' 01 74 78 06 'run -x'"
                                       " 2A 18 00 00 00 02 0B 'FinalStatus' 01 45 6E FF FF FF FF"
                                       " 2A 11 00 00 00 02 04 'Msg1' 01 74 6F 03 'bad'"
                                       " 2A 0E 00 00 00 02 04 'Msg2' 01 74 70 00")));
}

// 255 is the last name length that fits the one-byte form. From 256 on the item code becomes 0x82
// (2 with the 0x80 bit) and a u32 length follows, three bytes more: the group length goes from 4 +
// 2 + 255 + 1 + 3 = 265 (0x109) to 4 + 5 + 256 + 1 + 3 = 269 (0x10D).
TEST(NamedFields, NameLengthPicksTheItemCode) {
  for (size_t n : {size_t{255}, size_t{256}}) {
    std::string name(n, 'n');
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddNamedByte(1, name.c_str(), 7);
    std::vector<u8> f = TxFields(c);
    std::vector<u8> head = n == 255 ? Bytes("2A 09 01 00 00 02 FF") : Bytes("2A 0D 01 00 00 82 00 01 00 00");
    // Stops the test before the iterators below could run past the end of a short record.
    ASSERT_GE(f.size(), head.size());
    EXPECT_EQ(Hex(std::vector<u8>(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(head.size()))), Hex(head)) << n;
    // Whatever form the name takes, the group ends with the item-1 code and the three bytes of the
    // field.
    EXPECT_EQ(Hex(std::vector<u8>(f.end() - 4, f.end())), Hex(Bytes("01 42 01 07"))) << n;
  }
}

TEST(NamedFields, PlainNamesFlagWritesBareFieldsExceptWithCode) {
  QornLibClient named, plain;
  named.StartRecord("DATS");
  named.SetPlainNames(1);
  plain.StartRecord("DATS");
  named.AddNamedLong(7, "abc", 5);
  plain.AddLong(7, 5);
  FieldValue v;
  v.SetString("t");
  // With plain names on, the mark is dropped together with the name: WriteNamedN calls the field
  // writer and returns before any trailing item.
  named.AddNamedValueWithMark(8, "m", &v);
  plain.AddValue(8, &v);
  EXPECT_EQ(Hex(TxBytes(named)), Hex(TxBytes(plain)));

  // The two writers with a code pass alwaysGroup, so the flag does not reach them and their groups
  // stay complete.
  named.AddNamedLongWithCode(6, "c", 9);
  named.AddNamedNullWithCode(6, "c");
  std::vector<u8> all = TxBytes(named);
  // Both records were just found equal, so the plain one's length marks where the new groups
  // start. The header's length word has changed since, but it lies in the part skipped here.
  std::vector<u8> tail(all.begin() + plain.GetTxLength(), all.end());
  EXPECT_EQ(Hex(tail), Hex(Bytes("2A 14 00 00 00 02 01 'c' 01 45 06 09 00 00 00 04 04 04 00 00 00"
                                 " 2A 10 00 00 00 02 01 'c' 01 41 06 04 04 05 00 00 00")));
}

TEST(NamedFields, MissingArgumentsLeaveTheRecordUnchanged) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 1);
  std::vector<u8> before = TxBytes(c);
  // Two roads are covered. ValueIfAny, ValueWithMark and Decimal return before any byte is
  // written; Time, RDateTime and Value open a group first, and AbandonNamedField takes it back
  // because the field writer added nothing. Comparing the whole record also shows that the length
  // word went back.
  c.AddNamedValueIfAny(2, "v", nullptr);
  c.AddNamedValueWithMark(2, "v", nullptr);
  c.AddNamedTime(2, "t", nullptr);
  c.AddNamedRDateTime(2, "t", nullptr);
  c.AddNamedValue(2, "v", nullptr);
  c.AddNamedDecimal(2, "d", nullptr);
  EXPECT_EQ(Hex(TxBytes(c)), Hex(before));
  EXPECT_EQ(c.GetOpenGroupOffset(), 0);
  // Has to be checked before the refused type below, which raises the fault.
  EXPECT_EQ(c.GetWriteFault(), 0u);
  // A refused field type takes its group back too (the client then carries the fault).
  c.AddNamedField(2, "f", '?', reinterpret_cast<const u8*>("x"), 1);
  // AbandonNamedField does not look at the write fault, so the group goes even though the fault
  // came up while it was open.
  EXPECT_EQ(Hex(TxBytes(c)), Hex(before));
}

TEST(NamedFields, Decimal64KeepsEveryDigit) {
  RDecimal64 d("123456789012345678.0000001234");
  char want[80];
  d.ToText(want, sizeof want);
  // Guards the comparison below: if ToText itself shortened the number, both sides would be
  // equally short and the test would pass without showing anything.
  ASSERT_GT(std::strlen(want), 20u);
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddNamedDecimal64(3, "big", &d);
  // The vector passed here is a temporary, so only the copied data may be read afterwards.
  Decoded r = Read(TxFields(c), nullptr);
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), want);
}

TEST(NamedFields, GroupInsideSubRecordKeepsBothLengthWords) {
  // The same total size written as one named field and as a bare text of equal length.
  QornLibClient named, bare;
  // Both records get the same prefix and an open sub-record, so any later difference in the length
  // words comes from the field under test.
  for (QornLibClient* c : {&named, &bare}) {
    c->StartRecord("DATS");
    c->AddLong(1, 1);
    c->OpenSubRecord("SUBR");
  }
  named.AddNamedLongWithCode(9, "name", 3);  // 1 + 4 + 6 + 1 + 6 + 6 = 24 bytes
  // The length argument decides, not the literal: 21 of its 22 characters are written, which gives
  // the same 24 bytes as the group.
  bare.AddString(9, reinterpret_cast<const u8*>("0123456789012345678901"), 21);  // 3 + 21 = 24 bytes
  // The two length comparisons below mean something only when both records have the same total
  // size.
  ASSERT_EQ(named.GetTxLength(), bare.GetTxLength());
  EXPECT_EQ(Le32(named.GetTxBuffer() + 4), Le32(bare.GetTxBuffer() + 4));
  EXPECT_EQ(Le32(named.GetOpenSubRecordLength()), Le32(bare.GetOpenSubRecordLength()));
  EXPECT_EQ(Le32(named.GetOpenSubRecordLength()),
            static_cast<u32>(named.GetTxWritePos() - named.GetOpenSubRecordStart()));
}

// The writers given the name's length write in one step what the C-string writers write in several:
// the same bytes and length words for every setting that changes a field (compact texts off, plain
// names, the duplicate check), short and long names, narrow and wide numbers, short, long and missing
// texts, inside an open sub-record and after a write fault.
TEST(NamedFields, LengthTakingWritersWriteWhatTheCStringWritersWrite) {
  const std::string longName(300, 'n');
  // Longer than 127 bytes, so it takes the 's' form with a u32 length even while compact texts are
  // on.
  const std::string longText(200, 't');
  struct Settings {
    i32 compactText;
    i32 plainNames;
    u32 duplicateCheck;
    bool subRecord;
    bool fault;
  };
  // Plain names, the duplicate check and the fault make BeginNamedInPlace return null, so those
  // rows test the fallback through WriteNamedN. The other three rows stay on the single-step road.
  for (const Settings& set : {Settings{1, 0, 0, false, false}, Settings{0, 0, 0, false, false},
                              Settings{1, 1, 0, false, false}, Settings{1, 0, 1, false, false},
                              Settings{1, 0, 0, true, false}, Settings{1, 0, 0, false, true}}) {
    SCOPED_TRACE(::testing::Message() << set.compactText << set.plainNames << set.duplicateCheck << set.subRecord
                                    << set.fault);
    QornLibClient byCString, byLength;
    for (QornLibClient* c : {&byCString, &byLength}) {
      c->SetCompactText(set.compactText);
      c->SetPlainNames(set.plainNames);
      c->SetDuplicateCheck(set.duplicateCheck);
      c->StartRecord("DATS");
      c->AddLong(7, 1);  // a bare field for the duplicate check to find
      if (set.subRecord) c->OpenSubRecord("SUBR");
      // Raised last, so the record already holds a field when the writers meet the fault, and both
      // must leave it as it is.
      if (set.fault) c->NoteOutOfMemory();
    }
    // An empty name still gets its item, 02 00; the 300-byte one needs the u32 length.
    for (const std::string& name : {std::string("qty"), std::string(), longName}) {
      // 7 fits the one-byte field number, while 300 is above 255 and takes the wide header.
      for (u32 id : {7u, 300u}) {
        byCString.AddNamedLong(id, name.c_str(), -5);
        byLength.AddNamedLong(id, std::string_view(name), -5);
        byCString.AddNamedDouble(id, name.c_str(), 2.5);
        byLength.AddNamedDouble(id, std::string_view(name), 2.5);
        byCString.AddNamedNull(id, name.c_str());
        byLength.AddNamedNull(id, std::string_view(name));
        byCString.AddNamedCString(id, name.c_str(), "abc");
        byLength.AddNamedCString(id, std::string_view(name), "abc");
        byCString.AddNamedCString(id, name.c_str(), nullptr);
        byLength.AddNamedCString(id, std::string_view(name), nullptr);
        byCString.AddNamedString(id, name.c_str(), reinterpret_cast<const u8*>(longText.data()), 200);
        byLength.AddNamedString(id, std::string_view(name), reinterpret_cast<const u8*>(longText.data()), 200);
        // Missing data overrules the length: both writers must store a text of length zero, not
        // five.
        byCString.AddNamedString(id, name.c_str(), nullptr, 5);
        byLength.AddNamedString(id, std::string_view(name), nullptr, 5);
        RString text("xyz");
        byCString.AddNamedRString(id, name.c_str(), &text);
        byLength.AddNamedRString(id, std::string_view(name), &text);
      }
    }
    // Compared once after all the calls, so each pair above must make the same call in the same
    // order on both clients.
    EXPECT_EQ(Hex(TxBytes(byCString)), Hex(TxBytes(byLength)));
    EXPECT_EQ(byCString.GetDuplicateSeen(), byLength.GetDuplicateSeen());
    EXPECT_EQ(byCString.GetWriteFault(), byLength.GetWriteFault());
    if (set.subRecord) {
      EXPECT_EQ(Le32(byCString.GetOpenSubRecordLength()), Le32(byLength.GetOpenSubRecordLength()));
    }
  }
}

TEST(NamedFields, GroupItemCodesFromHexEightyTakeALongLength) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.BeginNamedField();
  // The code has the 0x80 bit already, so two bytes of data still get a u32 length. The group
  // counts 4 + 7 + 1 + 3 = 15, or 0x0F.
  c.AddGroupItem(0x85, reinterpret_cast<const u8*>("ab"), 2);
  // Item 1 writes its code byte alone and ignores data and length; the field has to be the very
  // next thing written.
  c.AddGroupItem(1, nullptr, 0);
  c.AddByte(4, 1);
  c.EndNamedField();
  EXPECT_EQ(Hex(TxFields(c)), Hex(Bytes("2A 0F 00 00 00 85 02 00 00 00 'ab' 01 42 04 01")));
  // Read back, the item lands in META field 0x85 and the group re-encodes to the same bytes.
  std::vector<u8> f = TxFields(c);
  QornLibClient meta;
  Decoded r = Read(f, &meta);
  QornLibClient out;
  out.StartRecord("DATS");
  out.AddDecodedFieldFrom(r.id, r.type, r.rawData, r.length, r.span, &meta, 1);
  EXPECT_EQ(Hex(TxFields(out)), Hex(f));
}

TEST(NamedFields, MetaRecordAndRoundTrip) {
  // Each group read with a META client gives the same field as without, and re-encoding the field from
  // the META record reproduces the group byte for byte (item order, trailing items, name code).
  std::string longName(300, 'L');
  struct Row {
    const char* what;
    std::vector<u8> group;
    // Item codes turn into field numbers: the name becomes 't' field 2, a mark 't' field 3. The
    // field's own number goes into wide field 256 (C5 00 01 00 00), its value into field 1. For
    // "name" that is 8 + 6 + 9 + 6 = 29 bytes, or 0x1D. Null skips this comparison.
    const char* meta;  // expected META record, or null
  } rows[] = {
      {"name", Bytes("2A 10 00 00 00 02 03 'abc' 01 45 07 05 00 00 00"),
       "'META' 1D 00 00 00 74 02 03 'abc' C5 00 01 00 00 07 00 00 00 45 01 05 00 00 00"},
      {"mark", Bytes("2A 11 00 00 00 02 01 'm' 01 45 06 02 00 00 00 03 01 'O'"),
       "'META' 1F 00 00 00 74 02 01 'm' C5 00 01 00 00 06 00 00 00 45 01 02 00 00 00 74 03 01 'O'"},
      {"code", Bytes("2A 14 00 00 00 02 01 'c' 01 45 06 09 00 00 00 04 04 04 00 00 00"),
       "'META' 22 00 00 00 74 02 01 'c' C5 00 01 00 00 06 00 00 00 45 01 09 00 00 00 74 04 04 04 00 00 00"},
      {"decimal field", {}, nullptr},
      {"long name", {}, nullptr},
  };
  {
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddNamedNull(5, longName.c_str());
    // The index is tied to the order of the table above: rows[4] is "long name", and rows[3],
    // filled below, is "decimal field".
    rows[4].group = TxFields(c);
  }
  {
    // A '#' field, which only a byte-for-byte copy keeps.
    QornLibClient c;
    c.StartRecord("DATS");
    c.BeginNamedField();
    c.AddGroupItem(2, reinterpret_cast<const u8*>("x"), 1);
    c.AddGroupItem(1, nullptr, 0);
    c.AddDecimalText(5, "-123.456");
    c.EndNamedField();
    rows[3].group = TxFields(c);
    // Index 9 is the field's type byte: '*', four length bytes, three for the name item and the
    // item-1 code come before it. Without a '#' there the row would not test what it is meant to.
    ASSERT_EQ(rows[3].group[9], '#');
  }
  for (Row& r : rows) {
    QornLibClient meta;
    Decoded with = Read(r.group, &meta);
    Decoded without = Read(r.group, nullptr);
    // The cursor must stand at the very end of the group, past any trailing mark or code, or a
    // walk would take up the next field at the wrong place.
    ASSERT_EQ(with.cursor, r.group.data() + r.group.size()) << r.what;
    // Both reads ran over the same vector, so the two pointers can be compared directly.
    EXPECT_EQ(without.cursor, with.cursor) << r.what;
    EXPECT_EQ(without.id, with.id) << r.what;
    EXPECT_EQ(without.type, with.type) << r.what;
    EXPECT_EQ(without.data, with.data) << r.what;
    if (r.meta) {
      EXPECT_EQ(Hex(TxBytes(meta)), Hex(Bytes(r.meta))) << r.what;
    }
    QornLibClient out;
    out.StartRecord("DATS");
    // The rebuilt group draws on meta and on what was read from r.group, so both must still be
    // alive and unchanged here.
    out.AddDecodedFieldFrom(with.id, with.type, with.rawData, with.length, with.span, &meta, 1);
    EXPECT_EQ(Hex(TxFields(out)), Hex(r.group)) << r.what;
  }
}

}  // namespace
