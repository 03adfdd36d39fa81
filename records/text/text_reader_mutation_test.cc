// Seeded mutations walked by the readers of this layer: texts for the posstring, XML and JSON readers,
// records for the record gate (every record it accepts is then walked by every reader) and record
// files for the file reader. The sanitizer build fails on any read outside the bytes; every build
// checks that the results are sound records and that the file reader makes no room for what a length
// word merely claims.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"
#include "records/testing/text_reader_test_util.h"
#include "records/testing/text_reader_walk.h"
#include "records/tools/record_checks.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

std::vector<std::string> TextSeeds() {
  return {
      "f3(abc) f7_E(-12) f9_A() price(1.50) qty f5(a(b)c)",
      "<?xml version=\"1.0\"?><doc><f5>12</f5><price>7</price><zz><f1>1</f1></zz><f6>a&lt;b</f6><line/></doc>",
      R"({"f3":"x","f4":2.5,"f5":true,"f6":null,"price":"\u00e9\"","a":{"b":[1,{"c":2}]},"f7":[1,"x",{"f1":1}]})",
      R"({"a":1,"b":{"c":2,"d":{"e":3}},"f":false,"rows":[{"f1":1},{"f2":"x"}]})",
  };
}

std::vector<std::vector<u8>> TextRecordSeeds() {
  std::vector<std::vector<u8>> seeds;
  QornLibClient elem;
  elem.StartRecord("ELEM");
  elem.AddLong(7, 1);
  elem.AddNamedCString(200, "name", "x");
  QornLibClient c;
  c.StartRecord("ARAY");
  c.AddLong(1, 2);
  c.AddNamedLong(5, "Qty", 3);
  c.AddDecimalText(6, "-12.5");
  c.AddPrefixedLong(8, 1);
  c.AddCString(300, "wide");
  c.EmbedRecord(&elem);
  c.EmbedRecordWithId(300, &elem);
  QornLibClient inner;
  inner.StartRecord("ARAY");
  inner.AddLong(9, 9);
  inner.EmbedRecord(&elem);
  c.EmbedRecord(&inner);
  seeds.push_back(rectest::TxBytes(c));
  QornLibClient date;
  date.StartRecord("DATE");
  date.AddCString(10, "RE7");
  QornLibClient sub;
  sub.StartRecord("WORK");
  sub.EmbedRecord(&date);
  sub.EmbedRecord(&elem);
  QornLibClient d;
  d.StartRecord("DATS");
  d.AddByte(11, 3);
  d.EmbedRecordWithId(300, &sub);
  d.AddLong(100, 1);
  seeds.push_back(rectest::TxBytes(d));
  return seeds;
}

template <class T>
T MutateSeed(const T& seed, std::mt19937& rng) {
  T m = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !m.empty(); ++e) {
    const size_t at = rng() % m.size();
    switch (rng() % 6) {
      case 0: m[at] = static_cast<typename T::value_type>(rng()); break;
      case 1: m.resize(at); break;
      case 2: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<typename T::value_type>(rng())); break;
      case 3: m.erase(m.begin() + static_cast<std::ptrdiff_t>(at)); break;
      case 4: {  // a structural byte where the grammar or the format looks for one
        static const char special[] = "<>/()\"'{}[],:\\+!*$#j-sEI";
        m[at] = static_cast<typename T::value_type>(special[rng() % (sizeof special - 1)]);
        break;
      }
      default:
        if (at + 4 <= m.size()) {  // an extreme length word
          const u32 words[] = {0, 7, 8, 0x7FFFFFFF, 0xFFFFFFFF, static_cast<u32>(m.size())};
          u32 w = words[rng() % 6];
          std::memcpy(&m[at], &w, 4);
        }
        break;
    }
  }
  return m;
}

QornLibClient* Dictionary() {
  static QornLibClient* d = [] {
    auto* c = new QornLibClient;
    rectest::AddDefinition(c, 40, "Price", {"cost"});
    QornLibClient group;
    group.StartRecord("DMEG");
    group.AddCString(1100, "LINE");
    group.AddCString(1108, "line");
    rectest::AddDefinition(&group, 1, "qty");
    c->EmbedRecord(&group);
    return c;
  }();
  return d;
}

TEST(TextReaderMutation, TextReadersStayInsideTheirText) {
  std::mt19937 rng(2024);
  for (const std::string& seed : TextSeeds()) {
    ASSERT_TRUE(rectest::ReadAllTexts(reinterpret_cast<const u8*>(seed.data()), seed.size(), Dictionary()));
    for (int i = 0; i < 1500; ++i) {
      std::string m = MutateSeed(seed, rng);
      ASSERT_TRUE(rectest::ReadAllTexts(reinterpret_cast<const u8*>(m.data()), m.size(), Dictionary())) << m;
    }
  }
}

TEST(TextReaderMutation, EveryAcceptedRecordIsWalkedInsideItsBytes) {
  std::mt19937 rng(77);
  const auto seeds = TextRecordSeeds();
  const auto& change = seeds[1];
  i32 accepted = 0;
  for (const auto& seed : seeds) {
    for (int i = 0; i < 3000; ++i) {
      auto m = MutateSeed(seed, rng);
      QornLibClient gate;
      if (m.size() >= 8) gate.AttachTxBuffer(m.data(), static_cast<i32>(m.size()), 0);
      accepted += IsValidRecord(gate) && gate.GetTxLength() >= 8;
      ASSERT_TRUE(rectest::GateAndWalk(m.data(), m.size(), change.data(), static_cast<i32>(change.size())))
          << rectest::Hex(m);
    }
  }
  EXPECT_GT(accepted, 100);  // the property is exercised, not vacuous
}

TEST(TextReaderMutation, RecordFilesNeverMakeRoomForMoreThanTheyHold) {
  std::mt19937 rng(5);
  for (const auto& seed : TextRecordSeeds()) {
    for (int i = 0; i < 400; ++i) {
      auto m = MutateSeed(seed, rng);
      ASSERT_TRUE(rectest::ReadAsFile(m.data(), m.size())) << rectest::Hex(m);
    }
  }
}

}  // namespace
