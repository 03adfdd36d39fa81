/*
 * Exercises the soundness check on raw record bytes and the client calls that rebuild, read and
 * search records. The byte-level tests spell a record out in hex and quoted text, then compare the
 * verdict of Valid with that of PicksAsPlainWalk, because the picking walk judges records by a
 * loop of its own. The other tests build records with a client, or read them from a file, and
 * compare rows, bytes, lengths or lookup results. Bytes 4 to 7 of a record hold its whole length,
 * low byte first and header included, so a test that resizes raw bytes rewrites that word before
 * judging them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "records/client/qorn_lib_client.h"
#include "records/client/record_holder.h"
#include "records/codec/field_iterator.h"
#include "records/testing/record_test_util.h"
#include "records/testing/text_reader_test_util.h"
#include "records/tools/record_checks.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;
using rectest::Hex;
using rectest::Row;

// The client is attached to a private copy, declared first so that it is destroyed after the
// client. An empty vector attaches nothing, and the check then sees a fresh client, which the
// table below expects to be valid.
u32 Valid(const std::vector<u8>& bytes) {
  std::vector<u8> copy = bytes;
  QornLibClient c;
  if (!copy.empty()) c.AttachTxBuffer(copy.data(), static_cast<i32>(copy.size()), 1);
  return IsValidRecord(c);
}

// IsValidRecordPicking over the bytes: whether it finds them sound, after checking that its picks of
// numbers 1, 5 and 7 (when it picked) are the fields a plain walk finds first. One or two picks (the
// serving step's, which take a road of their own) must judge the record alike and pick alike.
bool PicksAsPlainWalk(const std::vector<u8>& bytes) {
  FieldPick picks[3];
  // The numbers are deliberately not in ascending order. A shorter list takes the front of this
  // array: one pick asks for 7, two ask for 7 and 1.
  const u32 ids[3] = {7, 1, 5};
  for (int i = 0; i < 3; ++i) picks[i].id = ids[i];
  bool picked = false;
  const bool sound = IsValidRecordPicking(bytes.data(), static_cast<i64>(bytes.size()), picks, 3, &picked);
  for (int few = 1; few <= 2; ++few) {
    FieldPick some[2];
    for (int i = 0; i < few; ++i) some[i].id = ids[i];
    bool some_picked = false;
    EXPECT_EQ(sound, IsValidRecordPicking(bytes.data(), static_cast<i64>(bytes.size()), some, few, &some_picked))
        << few << " picks";
    // Picks are compared only when the record is sound and the walk with three picks filled them
    // in. In that case the shorter lists must be filled in too; the reverse is not checked.
    if (!sound || !picked) continue;
    EXPECT_TRUE(some_picked) << few << " picks";
    for (int i = 0; i < few; ++i) {
      EXPECT_EQ(picks[i].found, some[i].found) << few << " picks, " << ids[i];
      // Comparing addresses instead of contents shows that both calls stopped at the same
      // occurrence, even where two fields of one number hold equal values.
      EXPECT_EQ(picks[i].data, some[i].data) << few << " picks, " << ids[i];
      EXPECT_EQ(picks[i].length, some[i].length) << few << " picks, " << ids[i];
    }
  }
  if (!sound || !picked) return sound;
  for (int i = 0; i < 3; ++i) {
    FieldView f;
    // The plain walk starts behind the 8-byte header, so the bytes must hold at least that much.
    // The callers see to it: the table skips shorter rows and the cuts start at 8.
    const bool found = FindField(FieldsAfterHeader(bytes.data(), static_cast<i64>(bytes.size())), ids[i], &f);
    EXPECT_EQ(found, picks[i].found) << ids[i];
    if (found && picks[i].found) {
      EXPECT_EQ(f.data, picks[i].data) << ids[i];
      EXPECT_EQ(f.length, picks[i].length) << ids[i];
    }
  }
  return sound;
}

TEST(RecordCheck, IsValidRecordTable) {
  std::vector<u8> deep = Bytes("'DEEP' 08 00 00 00");
  // Each turn puts a new header and a 2B byte in front of the record so far, which adds 9 bytes.
  // After 200 turns the record has 8 + 200 * 9 = 1808 bytes.
  for (int i = 0; i < 200; ++i) {
    std::vector<u8> outer = Bytes("'DEEP' 00 00 00 00 2B");
    outer.insert(outer.end(), deep.begin(), deep.end());
    u32 n = static_cast<u32>(outer.size());
    // Without the new length the row would be refused for its length word, and the nesting limit
    // would go untested.
    std::memcpy(outer.data() + 4, &n, 4);
    deep = outer;
  }
  // The length words can be checked by hand. In "fields", 0x10 is 16: 8 for the header, 6 for the
  // 45 field (type, number, four value bytes) and 2 for the 41 field, which has no value. In
  // "embedded", 0x17 is 23: 8, then the 2B byte, then an inner record of 14. A 21 field carries a
  // four-byte number and a length that counts both words, so its 0x0E is 4 + 4 + 6.
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    u32 valid;
  } cases[] = {
      {"empty", {}, 1},
      {"header only", Bytes("'DATS' 08 00 00 00"), 1},
      {"fields", Bytes("'DATS' 10 00 00 00 45 01 01 00 00 00 41 02"), 1},
      {"length word one more", Bytes("'DATS' 11 00 00 00 45 01 01 00 00 00 41 02"), 0},
      {"length word one less", Bytes("'DATS' 0F 00 00 00 45 01 01 00 00 00 41 02"), 0},
      {"short", Bytes("'DATS' 07 00 00"), 0},
      {"field past the end", Bytes("'DATS' 0C 00 00 00 45 01 01 00"), 0},
      {"byte that is no field", Bytes("'DATS' 0A 00 00 00 00 01"), 0},
      {"text length past the end", Bytes("'DATS' 0E 00 00 00 73 01 FF FF FF 7F"), 0},
      {"embedded", Bytes("'DATS' 17 00 00 00 2B 'ELEM' 0E 00 00 00 45 07 01 00 00 00"), 1},
      {"embedded length word wrong", Bytes("'DATS' 17 00 00 00 2B 'ELEM' 0D 00 00 00 45 07 01 00 00 00"), 0},
      {"embedded of 5 bytes", Bytes("'DATS' 0E 00 00 00 2B 'EL' 05 00 00"), 0},
      {"embedded field broken", Bytes("'DATS' 15 00 00 00 2B 'ELEM' 0C 00 00 00 45 07 01 00"), 0},
      {"numbered sub-record", Bytes("'DATS' 17 00 00 00 21 2C 01 00 00 0E 00 00 00 45 07 01 00 00 00"), 1},
      {"numbered sub-record broken", Bytes("'DATS' 17 00 00 00 21 2C 01 00 00 0E 00 00 00 00 07 01 00 00 00"), 0},
      {"named group", Bytes("'DATS' 18 00 00 00 2A 0F 00 00 00 01 45 05 01 00 00 00 02 02 'ab'"), 1},
      {"named group item past the group", Bytes("'DATS' 18 00 00 00 2A 0F 00 00 00 01 45 05 01 00 00 00 02 09 'ab'"), 0},
      {"nesting beyond the limit", deep, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.valid, Valid(k.bytes));
    // The picking walk judges every record of 8 bytes or more alike, and picks what a plain walk finds.
    if (k.bytes.size() < 8) continue;
    EXPECT_EQ(k.valid == 1, PicksAsPlainWalk(k.bytes));
  }
}

// All rows are sound records; what varies is whether the walk could fill in the picks. In the last
// row fields 7, 1 and 5 all stand before the named group, so nothing is left to look for when the
// walk reaches it. In the row before, the group comes first and the picks are not made.
TEST(RecordCheck, PickingWalkFindsTheFirstOfEachNumber) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    bool picked;
  } cases[] = {
      {"none of them", Bytes("'DATS' 10 00 00 00 45 09 01 00 00 00 41 03"), true},
      {"repeated number: the first",
       Bytes("'DATS' 16 00 00 00 45 07 01 00 00 00 45 07 02 00 00 00 41 01"), true},
      {"embedded record is a field of its own",
       Bytes("'DATS' 1D 00 00 00 2B 'ELEM' 0E 00 00 00 45 07 01 00 00 00 45 07 03 00 00 00"), true},
      {"named group before them: left to a plain walk",
       Bytes("'DATS' 1E 00 00 00 2A 0F 00 00 00 01 45 05 01 00 00 00 02 02 'ab' 45 07 04 00 00 00"), false},
      {"named group behind them", Bytes("'DATS' 1E 00 00 00 45 07 04 00 00 00 41 01 45 05 05 00 00 00 2A 0F 00 00 00 01 45 05 01 00 00 00 02 02 'ab'"), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<u8> bytes = k.bytes;
    const u32 n = static_cast<u32>(bytes.size());
    // The size is taken from the bytes themselves, so a row can gain or lose fields without its
    // written length word deciding the result.
    std::memcpy(bytes.data() + 4, &n, 4);
    ASSERT_EQ(1u, Valid(bytes));
    FieldPick picks[3];
    picks[0].id = 7;
    picks[1].id = 1;
    picks[2].id = 5;
    // Starting from the opposite of the expected answer makes the test fail if the call leaves the
    // flag unwritten.
    bool picked = !k.picked;
    ASSERT_TRUE(IsValidRecordPicking(bytes.data(), n, picks, 3, &picked));
    EXPECT_EQ(k.picked, picked);
    EXPECT_TRUE(PicksAsPlainWalk(bytes));
  }
}

// The picking walk reads the common narrow letters and embedded records in a tight loop of its own and
// leaves everything else to the full walk: every damage to such a record, and to one that leaves the
// loop half way, must be judged as IsValidRecord judges it, with the picks a plain walk finds.
TEST(RecordCheck, PickingWalkJudgesEveryDamageAsTheFullCheck) {
  // In the first base the wanted numbers stand at the top level, with another 7 and 5 inside the
  // embedded record that must not be picked. The second base brings in a numbered sub-record and a
  // named group, which take the walk out of its own loop.
  const std::vector<u8> bases[] = {
      Bytes("'QERQ' 00 00 00 00 73 05 04 00 00 00 'ABCD' 74 6A 03 'abc' 45 01 01 00 00 00 "
            "65 09 01 02 03 04 05 06 07 08 2B 'ELEM' 12 00 00 00 45 07 01 00 00 00 74 05 01 'z' "
            "45 07 02 00 00 00 41 08"),
      Bytes("'QERQ' 00 00 00 00 45 01 01 00 00 00 21 2C 01 00 00 0E 00 00 00 45 07 01 00 00 00 "
            "74 05 02 'ab' 2A 0F 00 00 00 01 45 05 01 00 00 00 02 02 'ab'"),
  };
  // The values include type bytes seen in the bases and 00, which starts no field. On the top byte
  // of a four-byte length, 7F gives a huge length and FF a negative one when read as signed.
  const u8 swaps[] = {0x00, 0x01, 0x2A, 0x2B, 0x45, 0x73, 0x74, 0x7F, 0xFF};
  for (const std::vector<u8>& base : bases) {
    std::vector<u8> whole = base;
    const u32 n = static_cast<u32>(whole.size());
    std::memcpy(whole.data() + 4, &n, 4);
    ASSERT_EQ(1u, Valid(whole));
    EXPECT_TRUE(PicksAsPlainWalk(whole));
    // The four tag bytes are left alone; damage starts at the length word.
    for (size_t at = 4; at < whole.size(); ++at) {
      for (u8 swap : swaps) {
        std::vector<u8> bytes = whole;
        bytes[at] = swap;
        // The cast prints the byte as a number; a u8 would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "byte " << at << " = " << static_cast<int>(swap));
        EXPECT_EQ(Valid(bytes) == 1, PicksAsPlainWalk(bytes));
      }
    }
    for (u32 cut = 8; cut < n; ++cut) {
      std::vector<u8> bytes(whole.begin(), whole.begin() + cut);
      // The word follows the cut, so the verdict depends on where the fields end and not on a
      // stale length. For example, the first base cut to 18 bytes ends exactly behind its text
      // field, while 19 leaves a lone type byte.
      std::memcpy(bytes.data() + 4, &cut, 4);
      SCOPED_TRACE(testing::Message() << "cut to " << cut);
      EXPECT_EQ(Valid(bytes) == 1, PicksAsPlainWalk(bytes));
    }
  }
}

// Only the embedded record tagged ARAY is opened, and its fields take its place in order. That
// gives five rows: 1, then 7 and the deeper ARAY from inside, then 3 and the untouched ROWS.
TEST(RecordCheck, FlattenArrayLiftsOneLevel) {
  QornLibClient inner;
  inner.StartRecord("ARAY");
  inner.AddLong(7, 7);
  QornLibClient deeper;
  deeper.StartRecord("ARAY");
  deeper.AddLong(8, 8);
  inner.EmbedRecord(&deeper);
  QornLibClient other;
  other.StartRecord("ROWS");
  other.AddLong(9, 9);

  QornLibClient c;
  c.StartRecord("ARAY");
  c.AddLong(1, 2);
  c.EmbedRecord(&inner);
  c.AddDecimalText(3, "12.50");
  c.EmbedRecord(&other);
  EXPECT_EQ(1u, FlattenArrayRecord(c));
  EXPECT_EQ(1u, IsValidRecord(c));
  auto rows = rectest::Rows(c);
  ASSERT_EQ(5u, rows.size());
  EXPECT_EQ((Row{1, 'E', "2", ""}), rows[0]);
  EXPECT_EQ((Row{7, 'E', "7", ""}), rows[1]);
  EXPECT_EQ("ARAY", rows[2].text);  // deeper levels stay embedded
  EXPECT_EQ(3u, rows[3].id);
  EXPECT_EQ('#', rows[3].type);  // copied as its own bytes
  EXPECT_EQ("ROWS", rows[4].text);

  // A DATS record with nothing embedded reports 0 and must keep its bytes exactly.
  QornLibClient d;
  d.StartRecord("DATS");
  d.AddLong(1, 2);
  d.AddLong(2, 2);
  const auto before = rectest::TxBytes(d);
  EXPECT_EQ(0u, FlattenArrayRecord(d));
  EXPECT_EQ(before, rectest::TxBytes(d));
}

// Rewinds the file so that reading starts at the first byte. The caller closes it, which also
// removes the temporary file.
std::FILE* TempFileWith(const std::vector<u8>& bytes) {
  std::FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

TEST(RecordCheck, ReadRecordFromFileReadsOneRecord) {
  auto twenty = Bytes("'DATS' 14 00 00 00 45 01 01 00 00 00 45 02 02 00 00 00");
  std::vector<u8> file = Bytes("'XXXX'");
  file.insert(file.end(), twenty.begin(), twenty.end());
  file.insert(file.end(), twenty.begin(), twenty.end());
  std::FILE* f = TempFileWith(file);
  std::fseek(f, 4, SEEK_SET);
  QornLibClient c;
  EXPECT_EQ(1, c.ReadRecordFromFile(f));
  EXPECT_EQ(Hex(twenty), Hex(rectest::TxBytes(c)));
  // 4 bytes skipped plus one 20-byte record: the position stops at the second record, ready for
  // another read.
  EXPECT_EQ(24, std::ftell(f));
  c.AddLong(3, 3);  // the record stays open for more fields
  EXPECT_EQ(1u, IsValidRecord(c));
  std::fclose(f);
}

// Too few bytes for a header give 0, and a length word that cannot be right gives -1. The bad
// words are 4, below the 8 of a header, 0xFFFFFFF0, which is -16 as a signed number, and 4096 in a
// file of 14 bytes.
TEST(RecordCheck, ReadRecordFromFileRefusesDamage) {
  struct Case {
    const char* name;
    std::vector<u8> bytes;
    i32 result;
    i32 length;
  } cases[] = {
      {"fewer than 8 bytes", Bytes("'DATS' 14 00"), 0, 0},
      {"length below a header", Bytes("'DATS' 04 00 00 00 45 01"), -1, 0},
      {"length near 4 GB", Bytes("'DATS' F0 FF FF FF 45 01 01 00 00 00"), -1, 0},
      {"length beyond the file", Bytes("'DATS' 00 10 00 00 45 01 01 00 00 00"), -1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::FILE* f = TempFileWith(k.bytes);
    QornLibClient c;
    EXPECT_EQ(k.result, c.ReadRecordFromFile(f));
    EXPECT_EQ(k.length, c.GetTxLength());
    EXPECT_LE(c.GetTxCapacity(), QornLibClient::kInlineSize);  // no room made for what the word claims
    // A refused read also puts the file back where it was, here at 0.
    if (k.result <= 0) {
      EXPECT_EQ(0, std::ftell(f));
    }
    std::fclose(f);
  }
}

// The caller owns the returned client and has to delete it.
QornLibClient* Template(const char* name) {
  auto* t = new QornLibClient;
  t->StartRecord("TMPF");
  t->AddCString(100, name);
  return t;
}

// Flag 0 carries over six fields: 5, 6, 9 and the three templates. Flag 4 leaves out the templates
// named RID and rvv but keeps RIDX, so a name that merely begins with RID is not dropped.
TEST(RecordCheck, AppendRecordFieldsKeepsNamesAndDropsValueTemplates) {
  QornLibClient src;
  src.StartRecord("SRCE");
  src.AddNamedLong(5, "Qty", 3);
  src.AddDecimalText(6, "1.25");
  src.AddPrefixedLong(7, 1);
  const std::vector<u8> typed = {'j', 8, 0, 9, 4, 0, 7, 0, 0, 0};  // a typed value: 32-bit 7
  src.AppendRaw(typed.data(), static_cast<i32>(typed.size()));
  for (const char* name : {"RID", "RIDX", "rvv"}) {
    std::unique_ptr<QornLibClient> t(Template(name));
    // The template is deleted at the end of each turn, so src must hold its bytes by then.
    src.EmbedRecord(t.get());
  }
  const auto bytes = rectest::TxBytes(src);

  QornLibClient all;
  all.AppendRecordFields(bytes.data(), static_cast<i32>(bytes.size()), 0);
  EXPECT_EQ(0, std::memcmp(all.GetTxBuffer(), "DATS", 4));
  auto rows = rectest::Rows(all);
  ASSERT_EQ(6u, rows.size());
  EXPECT_EQ((Row{5, 'E', "3", "Qty"}), rows[0]);
  EXPECT_EQ('#', rows[1].type);
  EXPECT_EQ((Row{9, 'j', "7", ""}), rows[2]);  // the '$' field 7 is not carried over

  QornLibClient dropped;
  dropped.AppendRecordFields(bytes.data(), static_cast<i32>(bytes.size()), 4);
  ASSERT_EQ(4u, rectest::Rows(dropped).size());
  EXPECT_EQ((std::vector<Row>{{100, 's', "RIDX", ""}}), rectest::EmbeddedRows(dropped, 0));
  EXPECT_EQ(1u, IsValidRecord(dropped));

  QornLibClientRecord holder;
  holder.SetData(bytes.data(), static_cast<i32>(bytes.size()));
  QornLibClient fromHolder;
  fromHolder.AppendRecordFields(&holder, 0);
  EXPECT_EQ(rectest::TxBytes(all), rectest::TxBytes(fromHolder));

  QornLibClient only;
  only.StartRecord("ONLY");
  only.AppendFieldsWithNumber(bytes.data(), static_cast<i32>(bytes.size()), 0, 5);
  // Picking by number keeps the value of field 5 but not its name "Qty".
  EXPECT_EQ((std::vector<Row>{{5, 'E', "3", ""}}), rectest::Rows(only));
}

TEST(RecordCheck, PrefixedFieldsAreInvisibleToNumberLookups) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddPrefixedLong(5, 12);
  c.AddPrefixedCString(6, "x");
  c.AddPrefixedCString(7, nullptr);
  // 24 is the '$' put before an ordinary field. The null text is still written, as a text of
  // length 0.
  EXPECT_EQ(Hex(Bytes("24 45 05 0C 00 00 00 24 74 06 01 'x' 24 74 07 00")), Hex(rectest::TxFields(c)));
  EXPECT_EQ(1u, IsValidRecord(c));
  i32 v = 0;
  EXPECT_EQ(0, c.GetLong(5, &v, 0));
  EXPECT_EQ(0u, c.HasField(6));
}

// Letter case is ignored but the whole name must match. The empty name finds nothing, although
// field 4 has no name.
TEST(RecordCheck, FindFieldNumberByNameIgnoresCase) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(4, 1);
  c.AddNamedLong(9, "Amount", 1);
  EXPECT_EQ(9u, c.FindFieldNumberByName("aMOUNT"));
  EXPECT_EQ(0u, c.FindFieldNumberByName("Amoun"));
  EXPECT_EQ(0u, c.FindFieldNumberByName(""));
}

// Lengths of 8 or more are accepted up to the capacity, where a larger one is cut off; -5 changes
// nothing.
TEST(RecordCheck, SetTxLengthStaysInsideTheBuffer) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(1, 1);
  c.SetTxLength(0, 8);
  EXPECT_EQ(8, c.GetTxLength());
  c.SetTxLength(1, 2);
  EXPECT_EQ(8, c.GetTxLength());
  c.SetTxLength(0, -5);
  EXPECT_EQ(8, c.GetTxLength());
  c.SetTxLength(0, 0x7FFFFFFF);
  EXPECT_EQ(c.GetTxCapacity(), c.GetTxLength());
  // Going back to the bare header drops the bytes taken in by the oversized length, which would
  // otherwise be read as fields.
  c.SetTxLength(0, 8);
  c.AddLong(2, 2);
  EXPECT_EQ(1u, IsValidRecord(c));
}

// The two embedded records are identical, so only the reported index tells them apart. The hit is
// read from the client after GetSubRecord has succeeded: 1 gives an offset inside the record, 2
// the index, and 3 gives 0.
TEST(RecordCheck, SubRecordHitGivesOffsetAndIndex) {
  QornLibClient a;
  a.StartRecord("ELEM");
  a.AddLong(1, 1);
  QornLibClient c;
  c.StartRecord("DATS");
  c.AddLong(9, 9);
  c.EmbedRecord(&a);
  c.EmbedRecord(&a);
  QornLibClient out;
  ASSERT_NE(0u, c.GetSubRecord("ELEM", 1, &out, 1));
  EXPECT_EQ(1, c.GetSubRecordHit(2));
  EXPECT_GT(c.GetSubRecordHit(1), 0);
  EXPECT_LT(c.GetSubRecordHit(1), c.GetTxLength());
  EXPECT_EQ(0, c.GetSubRecordHit(3));
}

}  // namespace
