/*
 * Checks the in-place edits and special writers of client records by building small records in
 * memory, applying one operation and comparing the result. Results are compared either as decoded
 * rows, which show number, type and value, or as raw bytes where the exact encoding matters. Each
 * record is opened with StartRecord before fields go in, and a shared framing check confirms after
 * many of the edits that the length words still match the bytes written. Two helpers supply the
 * framing check and temporary files with given contents.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rdecimal.h"
#include "foundation/collections/rlong_array.h"
#include "records/codec/qorn_lib_alloc.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"
#include "records/testing/text_reader_test_util.h"
#include "records/tools/record_checks.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;
using rectest::Hex;
using rectest::Row;

// Both length words of a client equal the bytes written.
void ExpectFramed(const QornLibClient& c) {
  // The length word sits at offset 4, so a buffer shorter than the 8-byte header must stop here. A
  // fatal assertion leaves only this helper; the calling test goes on.
  ASSERT_GE(c.GetTxLength(), 8);
  EXPECT_EQ(static_cast<u32>(c.GetTxLength()), rectest::Le32(c.GetTxBuffer() + 4));
  EXPECT_EQ(1u, IsValidRecord(c));
}

// A field is changed only if its number and type 'E' both match, so the text with number 5 keeps
// its value. The 4-byte values are overwritten where they lie, which is why the record's length
// cannot change.
TEST(RecordEdit, SetAllLongsChangesEveryNumberFieldInPlace) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(5, 1);
  c.AddCString(5, "x");
  c.AddLong(5, 2);
  c.AddLong(6, 3);
  const i32 before = c.GetTxLength();
  EXPECT_EQ(2, c.SetAllLongs(5, -9));
  EXPECT_EQ(before, c.GetTxLength());
  std::vector<Row> expected = {{5, 'E', "-9", ""}, {5, 's', "x", ""}, {5, 'E', "-9", ""}, {6, 'E', "3", ""}};
  EXPECT_EQ(expected, rectest::Rows(c));
  EXPECT_EQ(0, c.SetAllLongs(7, 1));
}

// Occurrences count from 0 among fields with the same number, and a negative one is taken as 0.
// With two fields numbered 2, occurrence 2 finds nothing, returns 0 and leaves the record as it
// was.
TEST(RecordEdit, RemoveFieldClosesTheGapAndKeepsLengthWords) {
  struct Case {
    u32 id;
    i32 occurrence;
    u32 result;
    std::vector<Row> rows;
  } cases[] = {
      {2, 0, 1, {{1, 'E', "1", ""}, {3, 'E', "3", ""}, {2, 's', "b", ""}}},
      {2, 1, 1, {{1, 'E', "1", ""}, {2, 's', "a", ""}, {3, 'E', "3", ""}}},
      {2, -1, 1, {{1, 'E', "1", ""}, {3, 'E', "3", ""}, {2, 's', "b", ""}}},
      {2, 2, 0, {{1, 'E', "1", ""}, {2, 's', "a", ""}, {3, 'E', "3", ""}, {2, 's', "b", ""}}},
      {9, 0, 0, {{1, 'E', "1", ""}, {2, 's', "a", ""}, {3, 'E', "3", ""}, {2, 's', "b", ""}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.id << "/" << k.occurrence);
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddLong(1, 1);
    c.AddCString(2, "a");
    c.AddLong(3, 3);
    c.AddCString(2, "b");
    const i32 before = c.GetTxLength();
    EXPECT_EQ(k.result, c.RemoveField(k.id, k.occurrence));
    EXPECT_EQ(before - (k.result ? 4 : 0), c.GetTxLength());  // a one-byte text is a 4-byte field
    ExpectFramed(c);
    EXPECT_EQ(k.rows, rectest::Rows(c));
  }
}

// The removed number field takes 6 bytes (letter, number, four value bytes). The pointers to the
// open sub-record must move down by the same 6, or the next field would update a length word at
// the old place.
TEST(RecordEdit, RemovalBeforeAnOpenSubRecordKeepsWritingIntoIt) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 1);
  c.OpenSubRecord("SUBR");
  c.AddLong(2, 2);
  ASSERT_EQ(1u, c.RemoveField(1, 0));
  c.AddLong(3, 3);
  ExpectFramed(c);
  EXPECT_EQ((std::vector<Row>{{2, 'E', "2", ""}, {3, 'E', "3", ""}}), rectest::EmbeddedRows(c, 0));
}

// Records are matched by their full bytes, not by tag. The first embedded record differs from a in
// its value and is passed over; the second goes, and the later copy of a stays.
TEST(RecordEdit, RemoveEmbeddedRecordTakesTheFirstEqualOne) {
  QornLibClient a, b;
  a.StartRecord("ELEM");
  a.AddLong(7, 1);
  b.StartRecord("ELEM");
  b.AddLong(7, 2);
  QornLibClient c;
  c.StartRecord("DATS");
  c.EmbedRecord(&b);
  c.EmbedRecord(&a);
  c.AddLong(1, 1);
  c.EmbedRecord(&a);
  c.RemoveEmbeddedRecord(&a);
  ExpectFramed(c);
  auto rows = rectest::Rows(c);
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ((std::vector<Row>{{7, 'E', "2", ""}}), rectest::EmbeddedRows(c, 0));
  EXPECT_EQ(1u, rows[1].id);
  EXPECT_EQ((std::vector<Row>{{7, 'E', "1", ""}}), rectest::EmbeddedRows(c, 1));

  // Same tag and length but another value: nothing matches, so not one byte may change.
  QornLibClient other;
  other.StartRecord("ELEM");
  other.AddLong(7, 3);
  const auto before = rectest::TxBytes(c);
  c.RemoveEmbeddedRecord(&other);
  EXPECT_EQ(before, rectest::TxBytes(c));
}

TEST(RecordEdit, LengthField9IsPatchedOnlyInsideTheRecord) {
  QornLibClient c;
  c.StartRecord("DATS");
  const i32 at = c.OpenLengthField9();
  // The 8-byte header, the letter and the number byte come first, so the field's length word
  // starts at offset 10.
  EXPECT_EQ(10, at);
  c.AppendRaw(reinterpret_cast<const u8*>("hello"), 5);
  // The field's length word holds 0 until it is patched with the size of the raw bytes behind it.
  // The record's own word needs no patch: 8 + 6 + 5 = 19, or 13 in hex.
  EXPECT_EQ(at, c.PatchTxWord(at, 5));
  EXPECT_EQ(Hex(Bytes("'DATS' 13 00 00 00 73 09 05 00 00 00 'hello'")), Hex(rectest::TxBytes(c)));
  ExpectFramed(c);
  EXPECT_EQ((std::vector<Row>{{9, 's', "hello", ""}}), rectest::Rows(c));

  const auto before = rectest::TxBytes(c);
  // The record has 19 bytes, so a word at 16 would end at 20. The largest offset also shows that
  // the bound is computed in 64 bits, where adding 4 cannot wrap to a negative number.
  for (i32 bad : {-1, 16, 1000, 0x7FFFFFFF}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(-1, c.PatchTxWord(bad, 0xFFFFFFFF));
  }
  EXPECT_EQ(before, rectest::TxBytes(c));
  EXPECT_EQ(15, c.PatchTxWord(15, 0x6F6C6C65));  // the last whole word may be patched
}

TEST(RecordEdit, CopyRecordFromTakesRecordAndReply) {
  QornLibClient src;
  src.StartRecord("DATS");
  src.AddLong(1, 5);
  const auto reply = Bytes("'RPLY' 0E 00 00 00 45 02 07 00 00 00");
  src.SetReply(reply.data(), static_cast<i32>(reply.size()));

  QornLibClient c;
  c.StartRecord("OLDR");
  c.AddLong(9, 9);
  // The target is cleared first, so its old tag and field 9 must not survive the copy.
  c.CopyRecordFrom(&src);
  EXPECT_EQ(rectest::TxBytes(src), rectest::TxBytes(c));
  ASSERT_EQ(static_cast<i32>(reply.size()), c.GetRxLength());
  EXPECT_EQ(0, std::memcmp(reply.data(), c.GetRxBuffer(), reply.size()));
  // After a reply was copied, the copied record's length word stays as it came.
  c.AddLong(2, 6);
  // The copied record is 8 + 6 = 14 bytes; the added field brings the buffer to 20 while the word
  // still says 14.
  EXPECT_EQ(14u, rectest::Le32(c.GetTxBuffer() + 4));
  EXPECT_EQ(20, c.GetTxLength());

  // With no reply in the source, the reply left from the first copy is emptied and the record
  // stays open, so a later field is counted again.
  QornLibClient noReply;
  noReply.StartRecord("DATS");
  noReply.AddLong(3, 3);
  c.CopyRecordFrom(&noReply);
  EXPECT_EQ(0, c.GetRxLength());
  c.AddLong(4, 4);
  ExpectFramed(c);
}

// AppendRecordFile closes the file it is given, so the tests pass the result straight in and never
// close it themselves.
std::FILE* TempFileWith(const std::vector<u8>& bytes) {
  std::FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

TEST(RecordEdit, AppendRecordFileEmbedsTheFileRecord) {
  QornLibClient c;
  c.StartRecord("DATS");
  EXPECT_EQ(1, c.AppendRecordFile(TempFileWith(Bytes("'FILE' 0E 00 00 00 45 01 2A 00 00 00"))));
  ExpectFramed(c);
  EXPECT_EQ((std::vector<Row>{{1, 'E', "42", ""}}), rectest::EmbeddedRows(c, 0));

  // A large record comes from the heap; its length word bounds what is embedded.
  QornLibClient big;
  big.StartRecord("BIGR");
  std::string text(10000, 'x');
  big.AddCString(1, text.c_str());
  std::vector<u8> bytes = rectest::TxBytes(big);
  bytes.insert(bytes.end(), {1, 2, 3});  // trailing bytes behind the record are not part of it
  QornLibClient d;
  d.StartRecord("DATS");
  EXPECT_EQ(1, d.AppendRecordFile(TempFileWith(bytes)));
  ExpectFramed(d);
  // The outer record grows by the '+' byte and the inner record alone: the 8 is its header, and
  // the three trailing bytes are left out.
  EXPECT_EQ(8 + 1 + big.GetTxLength(), d.GetTxLength());

  // A length word beyond the file, or a file too short for a header, adds nothing.
  for (const char* damaged : {"'FILE' FF 00 00 00 45 01 2A 00 00 00", "'FI'", ""}) {
    SCOPED_TRACE(damaged);
    QornLibClient e;
    e.StartRecord("DATS");
    // The result 1 means the file could be read, not that a record was embedded; the unchanged
    // length of 8 shows that nothing was added.
    EXPECT_EQ(1, e.AppendRecordFile(TempFileWith(Bytes(damaged))));
    EXPECT_EQ(8, e.GetTxLength());
  }
  EXPECT_EQ(-2, c.AppendRecordFile(nullptr));
}

// Up to 25 bytes, the letter itself gives the length, counted from 'A': 9 bytes give 'J' (4A). A
// length of 26 or a number above 255 takes the string form, which stores the length and, for 256,
// a four-byte number.
TEST(RecordEdit, SmallWritersChooseTheirForms) {
  const u8 data[26] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
  struct Case {
    u32 id;
    i32 length;
    const char* bytes;
  } cases[] = {
      {3, 9, "4A 03 01 02 03 04 05 06 07 08 09"},
      {3, 4, "45 03 01 02 03 04"},
      {3, 0, "41 03"},
      {3, 26, "74 03 1A 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A"},
      {256, 2, "F4 00 01 00 00 02 01 02"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bytes);
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddFixedBytes(k.id, data, k.length);
    ExpectFramed(c);
    EXPECT_EQ(Hex(Bytes(k.bytes)), Hex(rectest::TxFields(c)));
  }
  // Four bytes read back as a number.
  QornLibClient c;
  // 'A' + 4 is 'E', the letter of a number field, so four fixed bytes can be read by GetLong, low
  // byte first.
  c.StartRecord("DATS");
  const u8 seven[4] = {7, 0, 0, 0};
  c.AddFixedBytes(3, seven, 4);
  i32 v = 0;
  EXPECT_EQ(1, c.GetLong(3, &v, 0));
  EXPECT_EQ(7, v);
}

// The value's type picks the field number as well as the encoding. A missing value is written just
// like a null one, as an empty field 71.
TEST(RecordEdit, PairValueFieldsByValueType) {
  FieldValue null;
  null.SetNull();
  FieldValue number;
  number.SetLong(-4);
  FieldValue real;
  real.SetDouble(2.5);
  FieldValue text;
  text.SetText("ab", 2);
  struct Case {
    const FieldValue* value;
    u32 id;
    char type;
  } cases[] = {{&null, 71, 'A'}, {nullptr, 71, 'A'}, {&number, 73, 'E'}, {&real, 76, 'i'}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    QornLibClient c;
    c.StartRecord("DATS");
    c.AddPairValue(k.value);
    auto rows = rectest::Rows(c);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(k.id, rows[0].id);
    EXPECT_EQ(k.type, rows[0].type);
  }
  // Text shares number 71 with null; only the field's type and contents tell them apart.
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddPairValue(&text);
  auto rows = rectest::Rows(c);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(71u, rows[0].id);
  EXPECT_EQ("ab", rows[0].text);
}

TEST(RecordEdit, DecimalTextKeepsEveryDigit) {
  // This amount has 20 characters with its point, so with the terminator it needs 21 bytes of
  // buffer.
  RDecimal64 big("123456789012345.6789");
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddRDecimal64AsText(1, &big);
  auto rows = rectest::Rows(c);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("123456789012345.6789", rows[0].text);
}

TEST(RecordEdit, ListChangedFieldsNamesEachChangedNumberOnce) {
  QornLibClient a, b;
  const auto ra = Bytes("'DATS' 1E 00 00 00 45 01 01 00 00 00 45 02 02 00 00 00 45 02 03 00 00 00 45 04 04 00 00 00");
  const auto rb = Bytes("'DATS' 14 00 00 00 45 01 01 00 00 00 45 02 09 00 00 00");
  a.SetReply(ra.data(), static_cast<i32>(ra.size()));
  b.SetReply(rb.data(), static_cast<i32>(rb.size()));
  RLongArray out;
  // An entry already in the list must be gone afterwards, since the list is emptied before the
  // comparison.
  out.Add(99);
  // Number 2 occurs twice in a, with 2 and 3 against 9 in b, but is listed once. Number 4 has no
  // counterpart in b and counts as changed; number 1 is equal.
  EXPECT_EQ(2, a.ListChangedFields(&b, &out));
  EXPECT_EQ(2, out.GetAt(0));
  EXPECT_EQ(4, out.GetAt(1));
  EXPECT_EQ(0, b.ListChangedFields(&b, &out));
}

TEST(RecordEdit, AllocatedBlocksComeBackThroughFree) {
  void* p = QornLibAlloc(64);
  ASSERT_NE(nullptr, p);
  // The whole block is written before it is given back, so all 64 bytes must be usable.
  std::memset(p, 0xAB, 64);
  QornLibFree(p);
  QornLibFree(nullptr);
}

}  // namespace
