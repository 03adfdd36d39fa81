#include "exchange/machine/tool_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "exchange/machine/random_check.h"
#include "exchange/testing/exchange_test_util.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

using testing_util::FieldRow;
using testing_util::Fields;

std::vector<std::string> Texts(records::QornLibClient& r, u32 id) {
  std::vector<std::string> out;
  for (const FieldRow& f : Fields(r)) {
    if (f.id == id) out.push_back(f.text);
  }
  return out;
}

TEST(ToolText, AdapterAddresses) {
  struct Row {
    const char* text;
    std::vector<std::string> macs;
  } rows[] = {
      {"\r\n   Physical Address. . . . . . . . . : 00-11-22-33-44-55\r\n", {"001122334455"}},
      {"Physical Address. . . : 00-11-22-33-44-55-66-77\r\n", {}},  // eight groups
      {"x\r\n   physical address: aa-bb-cc-dd-ee-ff  \r\n", {"aabbccddeeff"}},
      {"Physical Address 00-11-22-33-44-55\r\n", {}},  // no colon
      {"Physical Addres: 00-11-22-33-44-55\r\n", {}},
      {"Physical Address. : 00-11-22-33-44-55\r\n\r\nPhysical Address. : 66-77-88-99-AA-BB",
       {"001122334455", "66778899AABB"}},
      {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    records::QornLibClient r;
    EXPECT_EQ(AllMacFromText(row.text, &r), static_cast<i32>(row.macs.size()));
    EXPECT_EQ(testing_util::Tag(r), "DATS");
    EXPECT_EQ(Texts(r, 110), row.macs);
  }
}

TEST(ToolText, ProductDetail) {
  records::QornLibClient r;
  const char* text =
      "\r\n\r\nCaption=Computer System Product\r\nIdentifyingNumber=  SN-1  \r\nName=\r\n"
      "SKUNumber=\r\nUUID=U-2\r\nvendor=Acme\r\nVersion=1\r\n\r\n";
  EXPECT_EQ(CspDetailFromText(text, &r), 3);
  EXPECT_EQ(Fields(r), (std::vector<FieldRow>{{130, "", "SN-1", 's'}, {126, "", "U-2", 's'}, {127, "", "Acme", 's'}}));
  // Earlier contents go: the object is cleared.
  EXPECT_EQ(CspDetailFromText("Name=Box", &r), 1);
  EXPECT_EQ(Fields(r), (std::vector<FieldRow>{{125, "", "Box", 's'}}));
}

TEST(ToolText, DiskBlocksEndAtBlankLines) {
  struct Row {
    const char* text;
    i32 rows;
  } rows[] = {
      // Two blocks; the line before each blank line is not a value (as the tool lists its keys).
      {"\r\n\r\nModel=M1\r\nSerialNumber=S1\r\nStatus=OK\r\n\r\nModel=M2\r\nSerialNumber=S2\r\nStatus=OK\r\n\r\n", 2},
      // A block without values gives no row.
      {"\r\n\r\nModel=\r\nSerialNumber=\r\nStatus=OK\r\n\r\nModel=M2\r\nStatus=OK\r\n\r\n", 1},
      // Lines ended by LF alone never remove more than 2 characters: one block.
      {"Model=M1\nSerialNumber=S1\nStatus=OK\n\nModel=M2\nStatus=OK\n", 1},
      {"", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    records::QornLibClient r;
    EXPECT_EQ(DiskDetailFromText(row.text, &r), row.rows);
    EXPECT_EQ(testing_util::Embedded(r.GetTxBuffer(), r.GetTxLength()).size(), static_cast<size_t>(row.rows));
  }
}

TEST(ToolText, InventorySearchesTheProductTextAsAWhole) {
  records::QornLibClient r;
  InventoryFromTexts(nullptr, "SerialNumber=\r\nModel=M\r\n",
                     "Name=first\r\nIdentifyingNumber=ID  \r\nName=second\r\nUUID=\r\n", &r);
  // 120 empty without an address; only the first "Name=" is looked at, and at the very start of the
  // text it does not count; an empty UUID is added; no vendor line, no 127.
  EXPECT_EQ(Fields(r), (std::vector<FieldRow>{{120, "", "", 's'},
                                              {124, "", "M", 's'},
                                              {130, "", "ID", 's'},
                                              {126, "", "", 's'}}));
  records::QornLibClient none;
  InventoryFromTexts("00-11-22-33-44-55", "", "", &none);
  EXPECT_EQ(Fields(none), (std::vector<FieldRow>{{120, "", "00-11-22-33-44-55", 's'}}));
}

i32 g_draws = 0;
std::mt19937 g_rng;
u32 Sound() {
  ++g_draws;
  return static_cast<u32>(g_rng());
}
u32 Bit5Stuck() { return static_cast<u32>(g_rng()) | 0x20u; }

std::string Message(records::QornLibClient& r) {
  const auto embedded = testing_util::Embedded(r.GetTxBuffer(), r.GetTxLength());
  if (embedded.size() != 1) return "<" + std::to_string(embedded.size()) + " reports>";
  const auto fields = Fields(embedded[0].data(), static_cast<i32>(embedded[0].size()));
  if (fields.size() != 2 || fields[0].id != 122 || fields[0].text != "Random Numbers") return "<bad report>";
  return fields[1].text;
}

TEST(RandomSelfTest, Verdicts) {
  records::QornLibClient r;
  r.StartRecord("DATS");
  g_draws = 0;
  EXPECT_EQ(TestRandom(0, 0, &r, &Sound), 0);
  EXPECT_EQ(g_draws, 0);

  g_rng.seed(1);
  EXPECT_EQ(TestRandom(1, 20, &r, &Sound), 0);
  EXPECT_EQ(g_draws, 20000);

  g_rng.seed(2);
  EXPECT_EQ(TestRandom(1, (1u << 24) | 20, &r, &Sound), 1);
  EXPECT_EQ(Message(r), "The random number generator is sub optimal. 1 bits are stuck on or off.");

  // Bit 5 always set: stuck; each of its 31 pairs is skewed both ways (both set about N/2, both clear 0).
  records::QornLibClient s;
  s.StartRecord("DATS");
  g_rng.seed(3);
  EXPECT_EQ(TestRandom(1, 20, &s, &Bit5Stuck), 1);
  EXPECT_EQ(Message(s), "The random number generator is sub optimal. 1 bits are stuck on or off. 62 double bits are skewed.");

  g_draws = 0;
  g_rng.seed(4);
  EXPECT_EQ(TestRandom(1, 21, &s, &Sound), 0);
  EXPECT_EQ(g_draws, 200000);
}

}  // namespace
}  // namespace lw::exchange
