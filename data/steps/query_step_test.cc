// Query steps: "STEP" bytes, reading, the step texts, the fragment cache and the range check.
#include "data/steps/query_step.h"

#include <gtest/gtest.h>

#include <string>

#include "data/definitions/host_table_defs.h"
#include "data/steps/fragment_cache.h"
#include "data/testing/data_test_access.h"
#include "data/testing/data_test_wiring.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/testing/record_test_util.h"
#include "transport/qorn_lib_host.h"

namespace lw::data {
namespace {

using records::QornLibClient;
using records::rectest::Hex;
using records::rectest::TxBytes;

// Builds query steps through their setters and parsers and compares the results with literal bytes
// and row tables. The writing cases inspect a client's transmit buffer, and the reading case feeds
// such a buffer, past its header, to a second step. The cache cases work on one process-wide
// cache, so the case that fills it clears it before and after. The range case needs both a host
// that keeps the table definition and a recordset that leads the step to that host.
TEST(QueryStep, PlainStepBytes) {
  QornLibQueryStep s;
  s.SetKind(1);
  s.SetOperator(QornLibQueryStep::kLess);
  s.SetLeft("Qty");
  s.SetRight("10");
  QornLibClient c;
  s.Write(&c);
  // The length 1A is 26: 8 bytes of tag and length, two 'B' fields of 3 and two 'E' fields of 6;
  // the leading 2B is not counted. "Qty" is not a number and goes as 0, "10" as 0A.
  EXPECT_EQ(Hex(TxBytes(c)), Hex(records::rectest::Bytes("2B 'STEP' 1A 00 00 00 42 01 46 42 02 3C 45 03 00 00 00 00 45 04 0A 00 00 00")));

  QornLibQueryStep unset;
  unset.SetKind(4);
  unset.SetLeft("Code");
  unset.SetLimits(3, 0);
  QornLibClient d;
  unset.Write(&d);
  // The unset operator -1 goes out as FF. The empty right operand and the second limit of 0 leave
  // no field, so the length is 8 + 3 + 3 + 7 + 6 = 27, or 1B.
  EXPECT_EQ(Hex(TxBytes(d)), Hex(records::rectest::Bytes("2B 'STEP' 1B 00 00 00 42 01 56 42 02 FF 74 03 04 'Code' 45 0A 03 00 00 00")));
}

TEST(QueryStep, PreparedStepKeepsCallOrderAndEmbedsItsRecord) {
  QornLibQueryStep s;
  s.SetKind(1);  // before PrepareRequest: stored only
  s.PrepareRequest();
  s.SetOperator(2);
  const i32 words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  s.SetWords8(words);
  s.SetLimits(0, 9);
  const i32 three[3] = {1, 2, 3};
  s.SetWords3(three);
  s.SetWords3(three);
  s.SetNumberAndDouble(5, 1.5);
  s.SetKind(4);
  QornLibClient* own = s.GetOwnRequest();
  ASSERT_NE(own, nullptr);
  std::vector<u32> ids;
  records::FieldIterator it(own->GetTxBuffer() + 8, own->GetTxBuffer() + own->GetTxLength());
  records::FieldView f;
  while (it.Next(&f)) ids.push_back(f.id);
  // SetKind(1) ran before there was a record and left no field; SetLimits(0, 9) left only field
  // 11, because a limit of 0 is skipped.
  EXPECT_EQ(ids, (std::vector<u32>{2, 3, 11, 15, 15, 14, 70, 1}));
  EXPECT_NE(own->GetDuplicateSeen(), 0u) << "the second field 15 is seen as a duplicate";
  QornLibClient outer;
  outer.StartRecord("STEM");
  s.Write(&outer);
  // The 8 bytes are the header of "STEM"; the 1 is the marker byte in front of the embedded
  // record.
  EXPECT_EQ(outer.GetTxLength(), 8 + 1 + own->GetTxLength());
}

TEST(QueryStep, ReadKeepsTheWireBytes) {
  QornLibQueryStep s;
  s.SetKind(1);
  s.SetOperator(QornLibQueryStep::kLess);
  s.SetLeft("Qty");
  s.SetRight("10");
  QornLibClient c;
  s.Write(&c);
  QornLibQueryStep r;
  // Read wants bare fields, so the marker byte and the 8 header bytes are skipped.
  r.Read(c.GetTxBuffer() + 9, c.GetTxLength() - 9);
  // Reading does not map back: kind 1 returns as the letter 'F' and kLess as 60, not 1.
  EXPECT_EQ(r.GetKind(), 'F');
  EXPECT_EQ(r.GetOperator(), 60);
  QornLibQueryStep u;
  QornLibClient d;
  u.SetLeft("Code");
  u.Write(&d);
  QornLibQueryStep ru;
  ru.Read(d.GetTxBuffer() + 9, d.GetTxLength() - 9);
  EXPECT_EQ(ru.GetOperator(), QornLibQueryStep::kUnset);
  EXPECT_EQ(ru.GetLeft(), "Code");
}

// A failing text keeps what was set before the failure: "Code,<,5" leaves the name but no
// operator, "Code,=" leaves both, and "Co1de" stops at the digit before anything is stored.
TEST(QueryStep, StepTexts) {
  struct Row {
    const char* text;
    i32 ok;
    const char* left;
    i32 op;
    const char* right;
  } rows[] = {
      {"Code,=,A12", 1, "Code", 0, "A12"},
      {"Code,=,'A12'", 0, "Code", 0, ""},
      {"Co1de,=,A12", 0, "", -1, ""},
      {",=,x", 1, "", 0, "x"},
      {"Code,<,5", 0, "Code", -1, ""},
      {"Code", 0, "", -1, ""},
      {"Code,=", 0, "Code", 0, ""},
      {"Code,=,a,b", 1, "Code", 0, "a"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    QornLibQueryStep s;
    EXPECT_EQ(s.ParseText(r.text), r.ok);
    EXPECT_EQ(s.GetLeft(), r.left);
    EXPECT_EQ(s.GetOperator(), r.op);
    EXPECT_EQ(s.GetRight(), r.right);
  }
}

// An id that does not read leaves operator and words alone, while a good id followed by an unknown
// operator still sets the words. The id may be in dotted form, and one comma may stand before the
// operator.
TEST(QueryStep, GidReferences) {
  struct Row {
    const char* text;
    i32 op;
    i32 word7;
  } rows[] = {
      {"gid(1,2,3,4,5,6,7,8)<=", 2, 8}, {"GID(1,2,3,4,5,6,7,8),><", 5, 8}, {"gid(3.4.5.6.7.9)>", 3, 9},
      {"gid(1,2,3)=", -1, 0},           {"gid(1,2,3,4,5,6,7,8)x", -1, 8}, {"gif(1,2,3,4,5,6,7,8)=", -1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    QornLibQueryStep s;
    s.ParseGidReference(r.text);
    EXPECT_EQ(s.GetOperator(), r.op);
    EXPECT_EQ(s.GetGlobalId()[7], r.word7);
  }
  const char* bad = "gid(1,x)";
  const char* cursor = bad;
  i32 id[8] = {};
  EXPECT_EQ(ParseGidCursor(&cursor, id), 0);
  EXPECT_EQ(cursor, bad + 4) << "left just after \"gid(\"";
  const char* good = "gid(1,2,3,4,5,6,7,8),next";
  cursor = good;
  EXPECT_EQ(ParseGidCursor(&cursor, id), 1);
  EXPECT_STREQ(cursor, "next");
}

TEST(QueryStep, NumbersFromTexts) {
  QornLibQueryStep s;
  s.AppendNumber("12x");
  s.AppendNumber("3");
  s.AppendNumber(";4");
  // "12x" gives 1, then 12; "3" gives 12 * 10 + 3; ";4" is ignored for its first character.
  EXPECT_EQ(s.GetStepNumber(), 123);
  s.SetRight("  -42abc");
  EXPECT_EQ(s.RightAsNumber(), -42);
  s.SetRight(nullptr);
  EXPECT_EQ(s.RightAsNumber(), 0);
  s.SetOperatorChar('<');
  EXPECT_EQ(s.GetOperator(), -1);
  s.SetOperatorChar('=');
  EXPECT_EQ(s.GetOperator(), 0);
}

TEST(FragmentCache, ABucketOver77EntriesKeepsOnlyItsBusyEntryOnTheNextMiss) {
  FragmentCache& cache = FragmentCache::Instance();
  testing::ClearFragmentCache();
  const u32 bucket = 17;
  i32 id[8] = {0, 0, 1, 0, 0, 0, 0, 0};
  // The 78 entries differ only in word 7, and the bucket number is passed in directly, so they all
  // land in one chain.
  for (i32 i = 0; i < 78; ++i) {
    id[7] = i;
    cache.Insert(bucket, id, 0, "x", 1);
  }
  id[7] = 40;
  i32 result = 0;
  // These hits make entry 40 the busy one; "X" finds the entry stored as "x".
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(cache.Lookup(bucket, id, 0, "X", &result));
  id[7] = 1000;
  EXPECT_FALSE(cache.Lookup(bucket, id, 0, "x", &result));
  // The miss above did the pruning: one entry is left, with its count at 1, and the next lookup
  // shows that it is entry 40.
  EXPECT_EQ(testing::FragmentCacheHitCounts(bucket), std::vector<i32>{1});
  id[7] = 40;
  EXPECT_TRUE(cache.Lookup(bucket, id, 0, "x", &result));
  testing::ClearFragmentCache();
}

TEST(FragmentCache, BucketsIgnoreCaseAndWrap) {
  i32 id[8] = {0, 0, 5, 0, 7, 0, 0, 0};
  EXPECT_EQ(FragmentCache::Bucket(id, "ABC"), FragmentCache::Bucket(id, "abc"));
  // Words 2 and 4 are added and multiplied by the text length, then the letters before the '-' are
  // added: 12 * 4 + 97 + 98 = 243.
  EXPECT_EQ(FragmentCache::Bucket(id, "ab-c"), ((5u + 7u) * 4u + 'a' + 'b') % 1223u);
  i32 big[8] = {0, 0, INT32_MAX, 0, INT32_MAX, 0, 0, 0};
  // The sum must wrap as unsigned: FFFFFFFE + 122 becomes 120 at 32 bits, already below 1223.
  EXPECT_EQ(FragmentCache::Bucket(big, "z"), ((0xFFFFFFFEu * 1u) + 'z') % 1223u);
}

// The members are public so that each row can change the table name under the same recordset.
class Recordset : public StepRecordset {
 public:
  const char* GetTableName() const override { return table; }
  transport::QornLibHost* GetHost() const override { return host; }
  const char* table = "items";
  transport::QornLibHost* host = nullptr;
};

TEST(QueryStep, RangeCheckAgainstTheHostsDefinition) {
  transport::QornLibHost* host = transport::QornLibHost::Create("127.0.0.1:1", 0, nullptr);
  QornLibTableDef def;
  def.SetName("items");
  auto* qty = new records::QornLibColumnDef();
  qty->SetName("Qty", 0);
  qty->SetType(4);
  qty->SetMinimum(1);
  qty->SetMaximum(100);
  def.AddColumn(qty);
  KeepOnHost(host, def);
  Recordset rs;
  rs.host = host;
  struct Row {
    const char* left;
    i32 op;
    const char* right;
    const char* table;
    // Limits are inclusive, so 100 passes. Column names match in any case but table names do not:
    // "qty" is found, "Items" is not. Operator 3 is not checked at all.
    i32 out;
  } rows[] = {
      {"Qty", 0, "150", "items", 1}, {"qty", 0, "0", "items", 1},   {"Qty", 0, "100", "items", 0},
      {"Qty", 3, "150", "items", 0}, {"Qty", 0, "150", "Items", 0}, {"Other", 0, "150", "items", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.left) + " " + r.right + " " + r.table);
    rs.table = r.table;
    QornLibQueryStep s(&rs);
    s.SetLeft(r.left);
    s.SetOperator(r.op);
    s.SetRight(r.right);
    EXPECT_EQ(s.IsOutOfRange(), r.out);
  }
  QornLibQueryStep alone;
  alone.SetLeft("Qty");
  alone.SetOperator(0);
  alone.SetRight("150");
  // Without a recordset there is no way to a definition, so the value counts as in range.
  EXPECT_EQ(alone.IsOutOfRange(), 0);
  host->Delete();
}

}  // namespace
}  // namespace lw::data
