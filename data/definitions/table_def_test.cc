// Table definitions without a server: reply walks, definition files, copies and lookups.
#include "data/definitions/table_def.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "records/client/qorn_lib_client.h"
#include "records/codec/parse_global_id.h"

namespace lw::data {
namespace {

using records::QornLibClient;

void AddDmef(QornLibClient* c, const char* name, i32 type, bool withDmee = false) {
  c->OpenSubRecord("DMEF");
  c->AddCString(11, name);
  c->AddLong(12, static_cast<u32>(type));
  if (withDmee) {
    records::PresentationInfo p;
    const char* t = "prompt=Ask";
    p.ParseText(&t);
    p.WriteDMEE(c);
  }
  c->CloseSubRecord();
}

// An "ARAY" of 3 DMEF (no field 10), a DMEE, a DMER and a TVCH.
std::vector<u8> ArrayReply() {
  QornLibClient c;
  c.StartRecord("ARAY");
  AddDmef(&c, "Code", 32);
  AddDmef(&c, "Qty", 4, true);
  AddDmef(&c, "Price", 16);
  c.OpenSubRecord("DMEE");
  c.AddCString(30, "Items");
  c.CloseSubRecord();
  c.OpenSubRecord("DMER");
  c.AddCString(3, "stock");
  c.CloseSubRecord();
  c.OpenSubRecord("TVCH");
  c.AddLong(20, 2);
  c.CloseSubRecord();
  return std::vector<u8>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

TEST(TableDef, ArrayReplyGivesColumnsPresentationRelationshipAndTvch) {
  const std::vector<u8> reply = ArrayReply();
  QornLibTableDef def(7);
  def.ParseReply(reply.data(), static_cast<i32>(reply.size()));
  ASSERT_EQ(def.ColumnCount(), 3);
  for (i32 i = 0; i < 3; ++i) EXPECT_EQ(def.ColumnAt(i)->GetFieldId(), i);
  EXPECT_STREQ(def.ColumnAt(2)->GetName(), "Price");
  EXPECT_EQ(def.ColumnAt(-1), def.ColumnAt(0));
  EXPECT_EQ(def.ColumnAt(3), nullptr);
  EXPECT_EQ(def.FindColumn("qty"), def.ColumnAt(1));
  ASSERT_NE(def.ColumnAt(1)->GetPresentation(), nullptr);
  EXPECT_STREQ(def.ColumnAt(1)->GetPresentation()->GetText(30), "Ask");
  ASSERT_NE(def.GetPresentation(), nullptr);
  EXPECT_STREQ(def.GetPresentation()->GetText(30), "Items");
  ASSERT_EQ(def.RelationshipCount(), 1);
  EXPECT_STREQ(def.RelationshipAt(0)->GetText3(), "stock");
  ASSERT_EQ(def.TVCHCount(), 1);
  EXPECT_EQ(def.TVCHAt(0)->GetField(20), 2);
  EXPECT_EQ(def.ColumnAt(0)->GetNext(), def.ColumnAt(1));

  QornLibTableDef copy(&def);
  EXPECT_EQ(copy.ColumnCount(), 3);
  EXPECT_EQ(copy.GetEnvironment(), 7);
  EXPECT_EQ(copy.TVCHCount(), 0) << "a copy takes the columns, name, id and environment only";
  EXPECT_EQ(copy.GetPresentation(), nullptr);
  EXPECT_NE(copy.ColumnAt(1), def.ColumnAt(1));
}

TEST(TableDef, GroupReplyTakesIdNameFlagsAndStopsAtAnUnknownTag) {
  QornLibClient c;
  c.StartRecord("DMEG");
  u8 id[32] = {};
  id[8] = 5;  // word 2
  c.AddEightLongs(2, id);
  c.AddCString(10, "items");
  c.AddLong(21, 5);
  AddDmef(&c, "A", 4);
  c.OpenSubRecord("DMEG");
  c.AddCString(10, "inner");
  c.CloseSubRecord();
  c.StartRecord("XXXX");  // ends the walk
  c.StartRecord("ARAY");
  AddDmef(&c, "Never", 4);
  QornLibTableDef def;
  def.ParseReply(c.GetTxBuffer(), c.GetTxLength());
  EXPECT_STREQ(def.GetName(), "items");
  EXPECT_EQ(def.GetGlobalId()[2], 5);
  EXPECT_EQ(def.FlagBit0(), 1);
  EXPECT_EQ(def.FlagBit1(), 0);
  EXPECT_EQ(def.FlagBit2(), 1);
  EXPECT_EQ(def.ColumnCount(), 1);
  ASSERT_EQ(def.NestedCount(), 1);
  EXPECT_STREQ(def.NestedAt(0)->GetName(), "inner");

  QornLibClient s;
  s.StartRecord("DMEG");
  s.AddFourLongs(2, id);  // 16 bytes: not an id
  QornLibTableDef keep;
  const i32 before[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  keep.SetGlobalId(before);
  keep.ParseReply(s.GetTxBuffer(), s.GetTxLength());
  EXPECT_EQ(keep.GetGlobalId()[2], 3);
}

TEST(TableDef, TruncatedRepliesAreReadWithinTheirBytes) {
  const std::vector<u8> reply = ArrayReply();
  for (size_t n = 0; n <= reply.size(); ++n) {
    std::vector<u8> cut(reply.begin(), reply.begin() + static_cast<long>(n));
    QornLibTableDef def;
    def.ParseReply(cut.data(), static_cast<i32>(cut.size()));
    EXPECT_LE(def.ColumnCount(), 3);
  }
}

TEST(TableDef, MarkedColumnsCountOnlyKeyColumns) {
  QornLibTableDef def;
  for (const char* n : {"a", "b", "c"}) {
    auto* col = new records::QornLibColumnDef();
    col->SetName(n, 0);
    col->SetAttribute21(n[0] == 'a' ? 0 : 1);
    def.AddColumn(col);
  }
  EXPECT_STREQ(def.MarkedColumnName(0), "b");
  EXPECT_STREQ(def.MarkedColumnName(1), "c");
  EXPECT_EQ(def.MarkedColumnName(2), nullptr);
}

class DefinitionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path().string() + "/lwdefs-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ.data()));
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const char* name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(DefinitionFile, NameAndColumnsFromTheTextForm) {
  QornLibTableDef def;
  EXPECT_EQ(def.LoadDefinitionFile(Write("a.def", "; items table\r\nf10=items\r\n  field=Code\r\n\tFIELD='Qty'\r\n").c_str()), 1);
  EXPECT_STREQ(def.GetName(), "items");
  ASSERT_EQ(def.ColumnCount(), 2);
  EXPECT_STREQ(def.ColumnAt(0)->GetName(), "Code");
  EXPECT_STREQ(def.ColumnAt(1)->GetName(), "Qty");
  EXPECT_EQ(def.ColumnAt(1)->GetFieldId(), 1);

  QornLibTableDef upper;
  EXPECT_EQ(upper.LoadDefinitionFile(Write("b.def", "F10=Upper\nf10 =Ignored\nf11=other\nfoo=1\n").c_str()), 0);
  EXPECT_STREQ(upper.GetName(), "Upper");
  QornLibTableDef missing;
  EXPECT_EQ(missing.LoadDefinitionFile((dir_ + "/none.def").c_str()), 0);
}

TEST_F(DefinitionFile, LongLinesAreReadInPieces) {
  // 533 characters make the first piece; what follows is a line of its own.
  std::string line = ";" + std::string(532, 'x') + "field=Tail\n";
  QornLibTableDef def;
  EXPECT_EQ(def.LoadDefinitionFile(Write("long.def", line).c_str()), 1);
  ASSERT_EQ(def.ColumnCount(), 1);
  EXPECT_STREQ(def.ColumnAt(0)->GetName(), "Tail");
  std::string name = "field=" + std::string(594, 'n') + "\n";
  QornLibTableDef big;
  EXPECT_EQ(big.LoadDefinitionFile(Write("big.def", name).c_str()), 1);
  EXPECT_EQ(big.ColumnCount(), 1) << "the rest of the name is a line that does not begin with 'f'";
  EXPECT_EQ(std::string(big.ColumnAt(0)->GetName()).size(), 527u);
}

TEST(GlobalIdText, TheFormsTheDefinitionsUse) {
  struct Row {
    const char* text;
    i32 ok;
    i32 words[8];
  } rows[] = {
      {"1,2,3,4,5,6,7,8", 1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"3.4.5.6.7.8", 1, {0, 0, 3, 4, 5, 6, 7, 8}},
      {"1,2,3,4,5,6,7", 0, {}},
      {"1,2,3,4.5.6.7.8", 0, {}},
      {" -1, +2,3,4,5,6,7,8", 1, {-1, 2, 3, 4, 5, 6, 7, 8}},
      {"1,2,3,4,5,6,7,4294967297", 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    i32 words[8] = {};
    ASSERT_EQ(records::ParseGlobalId(r.text, words), r.ok);
    if (r.ok) {
      for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], r.words[i]);
    }
  }
}

}  // namespace
}  // namespace lw::data
