#include "data/executor/qorn_lib_query_step_exe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data/refcache/reference_cache_file.h"
#include "data/steps/query_step.h"
#include "data/testing/data_test_wiring.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_column_def.h"
#include "transport/qorn_lib_host.h"

namespace lw::data {
namespace {

using foundation::FieldValue;
using Bytes = std::vector<u8>;

void PutCellU32(Bytes* b, u32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}
void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

Bytes Dmef(const std::string& name) {
  Bytes r = {'+', 'D', 'M', 'E', 'F'};
  PutCellU32(&r, static_cast<u32>(8 + 3 + name.size()));
  r.push_back('t');
  r.push_back(11);
  r.push_back(static_cast<u8>(name.size()));
  r.insert(r.end(), name.begin(), name.end());
  return r;
}

// Compact values of one row.
Bytes LongCell(i32 v) {
  Bytes b = {4};
  PutCellU32(&b, static_cast<u32>(v));
  return b;
}
Bytes TextCell(const std::string& s) {
  Bytes b = {34, static_cast<u8>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

struct CacheLayout {
  std::vector<std::string> names;
  i32 field6Length = -1;  // -1: 4 per name
  Bytes rows;
  i32 padding = 0;        // bytes of a filler field before field 13
  Bytes trailer;          // bytes after field 13
};

Bytes CacheFile(const CacheLayout& l) {
  Bytes r = {'D', 'A', 'T', 'R', 0, 0, 0, 0};
  for (const auto& name : l.names) Append(&r, Dmef(name));
  const u32 six = l.field6Length < 0 ? static_cast<u32>(4 * l.names.size()) : static_cast<u32>(l.field6Length);
  r.push_back('s');
  r.push_back(6);
  PutCellU32(&r, six);
  r.insert(r.end(), six, 0);
  if (l.padding > 0) {
    r.push_back('s');
    r.push_back(40);
    PutCellU32(&r, static_cast<u32>(l.padding));
    r.insert(r.end(), static_cast<size_t>(l.padding), 'p');
  }
  r.push_back('s');
  r.push_back(13);
  PutCellU32(&r, static_cast<u32>(l.rows.size()));
  Append(&r, l.rows);
  Append(&r, l.trailer);
  const u32 n = static_cast<u32>(r.size());
  std::memcpy(r.data() + 4, &n, 4);
  return r;
}

class StepExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "lw_stepexe_XXXXXX").string();
    ASSERT_TRUE(mkdtemp(templ.data()));
    folder_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void WriteCache(const i32 id[8], const Bytes& bytes) {
    const std::string path = ReferenceCachePath(folder_, ReferenceCacheFileName(id));
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
  }

  // Opens an executor for "left op right" on a table with the id, over the cache file written first.
  std::unique_ptr<QornLibQueryStepExe> Run(const Bytes& file, const char* left, i32 op, const char* right,
                                           i32 selector = 0) {
    i32 id[8] = {1, 2, 3, 4, 5, selector, 7, 8};
    WriteCache(id, file);
    step_ = std::make_unique<QornLibQueryStep>();
    step_->SetGlobalId(id);
    step_->SetLeft(left);
    step_->SetRight(right);
    step_->SetOperator(op);
    auto exe = std::make_unique<QornLibQueryStepExe>(0, &host_);
    exe->SetCacheFolder(folder_);
    exe->SetStep(step_.get());
    exe->Open();
    return exe;
  }

  // The values of column `column` of every matching row, in the order the executor stops at them.
  static std::vector<std::string> Matches(QornLibQueryStepExe* exe, i32 column) {
    std::vector<std::string> out;
    for (i32 guard = 0; !exe->IsEnd() && guard < 1000; ++guard) {
      FieldValue v;
      exe->GetValue(column, &v);
      char text[64];
      v.ToText(text, sizeof text);
      out.push_back(text);
      exe->ReadBlock();
    }
    return out;
  }

  std::string folder_;
  transport::QornLibHost host_;
  std::unique_ptr<QornLibQueryStep> step_;
};

CacheLayout ThreeColumns() {
  CacheLayout l;
  l.names = {"id", "Code", "qty"};
  const struct { i32 id; const char* code; i32 qty; } rows[] = {
      {1, "A12", 7}, {2, "B", 3}, {3, "C", 7}, {4, "7", 0}, {5, "D", 7}};
  for (const auto& r : rows) {
    Append(&l.rows, LongCell(r.id));
    Append(&l.rows, TextCell(r.code));
    Append(&l.rows, LongCell(r.qty));
  }
  return l;
}

TEST_F(StepExecutor, StopsAtEachMatchingRowInFileOrder) {
  auto exe = Run(CacheFile(ThreeColumns()), "QTY", QornLibQueryStep::kEqual, "7");
  ASSERT_EQ(3, exe->GetColumnCount());
  EXPECT_EQ(2, exe->GetKeyColumn());
  EXPECT_EQ((std::vector<std::string>{"1", "3", "5"}), Matches(exe.get(), 0));
  EXPECT_EQ(1, exe->IsEnd());
  // The columns from the head, numbered by position.
  const records::QornLibColumnDef* c = exe->GetColumns();
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("Code", c->GetNext()->GetName());
  EXPECT_EQ(1, c->GetNext()->GetFieldId());
}

TEST_F(StepExecutor, KeySelectionOperatorsAndMissingPeers) {
  // Word 5 = 3 searches value index 2 whatever the left operand names.
  auto bySelector = Run(CacheFile(ThreeColumns()), "id", QornLibQueryStep::kEqual, "7", 3);
  EXPECT_EQ((std::vector<std::string>{"1", "3", "5"}), Matches(bySelector.get(), 0));
  // Any operator other than "=" matches no row.
  EXPECT_EQ(1, Run(CacheFile(ThreeColumns()), "qty", QornLibQueryStep::kGreater, "7")->IsEnd());
  // A key column beyond the row's values matches nothing.
  EXPECT_EQ(1, Run(CacheFile(ThreeColumns()), "qty", QornLibQueryStep::kEqual, "7", 9)->IsEnd());
  // A left operand naming no column matches nothing.
  EXPECT_EQ(1, Run(CacheFile(ThreeColumns()), "nope", QornLibQueryStep::kEqual, "7")->IsEnd());

  // No host: a step with a global id ends at once; so does a step without a global id, or a missing file.
  QornLibQueryStep step;
  i32 id[8] = {1, 2, 3, 4, 5, 0, 7, 8};
  step.SetGlobalId(id);
  step.SetLeft("qty");
  step.SetRight("7");
  step.SetOperator(QornLibQueryStep::kEqual);
  WriteCache(id, CacheFile(ThreeColumns()));
  QornLibQueryStepExe noHost(0, nullptr);
  noHost.SetCacheFolder(folder_);
  noHost.SetStep(&step);
  noHost.Open();
  EXPECT_EQ(1, noHost.IsEnd());
  QornLibQueryStepExe otherFolder(0, &host_);
  otherFolder.SetCacheFolder(folder_ + "/missing");
  otherFolder.SetStep(&step);
  otherFolder.Open();
  EXPECT_EQ(1, otherFolder.IsEnd());
}

TEST_F(StepExecutor, TextKeysCompareAsTextUnlessBothAreIntegers) {
  struct Case { const char* right; std::vector<std::string> ids; };
  const Case cases[] = {
      {"A12", {"1"}},  // not every non-numeric code
      {"7", {"4"}},    // the text "7" and the number 7 are both integers
      {"07", {"4"}},
      {"a12", {}},     // exact text
      {"", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.right);
    auto exe = Run(CacheFile(ThreeColumns()), "code", QornLibQueryStep::kEqual, k.right);
    EXPECT_EQ(k.ids, Matches(exe.get(), 0));
  }
}

TEST_F(StepExecutor, SixDescriptionsGiveSixValuesPerRow) {
  CacheLayout l;
  l.names = {"a", "b", "c", "d", "e", "k"};
  for (i32 row = 0; row < 3; ++row)
    for (i32 c = 0; c < 6; ++c) Append(&l.rows, LongCell(row * 10 + c));
  auto exe = Run(CacheFile(l), "k", QornLibQueryStep::kEqual, "25");
  ASSERT_EQ(6, exe->GetColumnCount());
  EXPECT_EQ((std::vector<std::string>{"20"}), Matches(exe.get(), 0));
  FieldValue v;
  exe->GetValue(5, &v);  // the last row decoded stays after the end
  EXPECT_EQ(25, v.GetLong());
  exe->GetValue(6, &v);
  EXPECT_TRUE(v.IsNull());
  exe->GetValue(-1, &v);
  EXPECT_TRUE(v.IsNull());
}

TEST_F(StepExecutor, MalformedFilesStayInsideTheirBytes) {
  struct Case { const char* what; CacheLayout layout; std::vector<std::string> ids; };
  std::vector<Case> cases;
  {
    CacheLayout l = ThreeColumns();
    l.padding = 2100;  // field 13 begins after the head the executor reads
    cases.push_back({"rows after the head", l, {}});
  }
  {
    CacheLayout l = ThreeColumns();
    l.field6Length = 14;  // 3 whole columns
    cases.push_back({"field 6 not a multiple of 4", l, {"1", "3", "5"}});
  }
  {
    CacheLayout l;
    l.names = {"id", "x", "qty"};
    l.field6Length = 4 * 300;  // more values per row than the executor holds
    for (i32 c = 0; c < 300; ++c) Append(&l.rows, LongCell(7));
    cases.push_back({"300 columns", l, {}});
  }
  {
    CacheLayout l = ThreeColumns();
    l.rows.resize(l.rows.size() - 3);  // the last row is cut inside its last value
    cases.push_back({"truncated last row", l, {"1", "3"}});
  }
  {
    CacheLayout l = ThreeColumns();
    l.rows.clear();
    Append(&l.rows, LongCell(1));
    Append(&l.rows, TextCell("A"));
    l.rows.push_back(0x07);  // an unknown code: one byte, a null quantity
    Append(&l.rows, LongCell(2));
    Append(&l.rows, TextCell("B"));
    Append(&l.rows, LongCell(7));
    cases.push_back({"unknown compact code", l, {"2"}});
  }
  {
    CacheLayout l = ThreeColumns();
    Append(&l.trailer, LongCell(9));  // bytes after field 13 are not rows
    Append(&l.trailer, TextCell("X"));
    Append(&l.trailer, LongCell(7));
    cases.push_back({"bytes after the rows", l, {"1", "3", "5"}});
  }
  {
    CacheLayout l = ThreeColumns();
    l.rows.clear();
    Append(&l.rows, LongCell(1));
    l.rows.push_back(32);  // a text whose length word runs past the rows
    PutCellU32(&l.rows, 0x7FFFFFFF);
    cases.push_back({"value longer than the row window", l, {}});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto exe = Run(CacheFile(k.layout), "qty", QornLibQueryStep::kEqual, "7");
    EXPECT_EQ(k.ids, Matches(exe.get(), 0));
  }
}

TEST_F(StepExecutor, RowsLargerThanTheReadAheadAreScanned) {
  CacheLayout l;
  l.names = {"id", "blob", "qty"};
  const std::string blob(2000, 'x');  // rows of about 2 KiB: many refills of the read-ahead
  for (i32 row = 0; row < 200; ++row) {
    Append(&l.rows, LongCell(row));
    Bytes text = {32};
    PutCellU32(&text, static_cast<u32>(blob.size()));
    text.insert(text.end(), blob.begin(), blob.end());
    Append(&l.rows, text);
    Append(&l.rows, LongCell(row % 50 == 0 ? 7 : 1));
  }
  auto exe = Run(CacheFile(l), "qty", QornLibQueryStep::kEqual, "7");
  EXPECT_EQ((std::vector<std::string>{"0", "50", "100", "150"}), Matches(exe.get(), 0));
}

// Rows whose values change their codes from row to row (u8, u16, i32, double, 0/1/-1, an unknown code,
// now and then a text) must be measured each on its own: a row is never taken for the one before it.
TEST_F(StepExecutor, RowsOfChangingShapesAreEachMeasured) {
  CacheLayout l;
  l.names = {"id", "a", "b", "qty"};
  std::vector<std::string> want;
  u32 seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (i32 row = 0; row < 1200; ++row) {  // fewer matches than Matches takes
    Append(&l.rows, LongCell(row));
    for (int c = 0; c < 2; ++c) {
      switch (next() % 8) {
        case 0: Append(&l.rows, {1, static_cast<u8>(next())}); break;
        case 1: Append(&l.rows, {2, 4, 7}); break;   // a u16 whose bytes hold codes
        case 2: Append(&l.rows, LongCell(static_cast<i32>(next()))); break;
        case 3: Append(&l.rows, {16, 4, 4, 4, 4, 4, 4, 4, 4}); break;
        case 4: Append(&l.rows, {19}); break;
        case 5: Append(&l.rows, {0x07}); break;    // unknown: one byte
        case 6: Append(&l.rows, TextCell("x")); break;
        default: Append(&l.rows, {4, 1, 0, 0, 0}); break;
      }
    }
    const bool match = next() % 5 == 0;
    if (match) {
      Append(&l.rows, LongCell(7));
      want.push_back(std::to_string(row));
    } else {
      Append(&l.rows, (row & 1) ? Bytes{1, 7} : Bytes{20});  // 7 as a u8 matches too; 1 does not
      if (row & 1) want.push_back(std::to_string(row));
    }
  }
  auto exe = Run(CacheFile(l), "qty", QornLibQueryStep::kEqual, "7");
  EXPECT_EQ(want, Matches(exe.get(), 0));
}

// Rows of two runs around a short text are passed run by run: texts of every length (none, the longest),
// the key before or after the text, and rows whose codes change now and then all give the rows that
// hold the key.
TEST_F(StepExecutor, RowsAroundAShortTextMatchByTheirKeyInLongRuns) {
  for (const bool keyAfterText : {false, true}) {
    SCOPED_TRACE(keyAfterText ? "key after the text" : "key before the text");
    CacheLayout l;
    l.names = keyAfterText ? std::vector<std::string>{"id", "name", "flag", "qty"}
                           : std::vector<std::string>{"qty", "id", "name", "flag"};
    std::vector<std::string> want;
    for (i32 row = 0; row < 3000; ++row) {
      const Bytes key = row % 97 == 0 ? LongCell(7) : LongCell(1000 + row);
      if (!keyAfterText) Append(&l.rows, key);
      Append(&l.rows, LongCell(row));
      Append(&l.rows, TextCell(std::string(static_cast<size_t>(row * 7 % 256), 'n')));
      // Now and then a code of another size after the text: the row is measured again.
      Append(&l.rows, row % 500 == 250 ? Bytes{19} : Bytes{1, 3});
      if (keyAfterText) Append(&l.rows, key);
      if (row % 97 == 0) want.push_back(std::to_string(row));
    }
    auto exe = Run(CacheFile(l), "qty", QornLibQueryStep::kEqual, "7");
    EXPECT_EQ(want, Matches(exe.get(), keyAfterText ? 0 : 1));
  }
}

// Long runs of rows of one shape are passed on the integer key's bytes alone; that must agree with the
// number the key holds in every integer code, an operand out of the code's range matching nothing.
TEST_F(StepExecutor, KeysOfEachIntegerCodeMatchByTheirNumberInLongRuns) {
  const struct {
    Bytes hit, other;  // the key of every 97th row, and of the rest (the same code)
    const char* operand;
    bool matches;
  } cases[] = {
      {{1, 7}, {1, 9}, "7", true},          {{1, 7}, {1, 9}, "263", false},
      {{2, 7, 1}, {2, 9, 0}, "263", true},  {{2, 7, 1}, {2, 9, 0}, "7", false},
      {{2, 7, 1}, {2, 9, 0}, "70000", false},
      {LongCell(-5), LongCell(9), "-5", true},      {LongCell(-5), LongCell(9), "4294967291", false},
      {{19}, {19}, "0", true},              {{19}, {19}, "1", false},
      {{20}, {20}, "1", true},              {{21}, {21}, "-1", true},
      {{21}, {21}, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    CacheLayout l;
    l.names = {"id", "qty"};
    std::vector<std::string> want;
    for (i32 row = 0; row < 600; ++row) {
      Append(&l.rows, LongCell(row));
      Append(&l.rows, row % 97 == 0 ? c.hit : c.other);
      if (c.matches && (row % 97 == 0 || c.hit == c.other)) want.push_back(std::to_string(row));
    }
    auto exe = Run(CacheFile(l), "qty", QornLibQueryStep::kEqual, c.operand);
    EXPECT_EQ(want, Matches(exe.get(), 0));
  }
}

}  // namespace
}  // namespace lw::data
