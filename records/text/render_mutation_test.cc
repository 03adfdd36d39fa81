// Seeded mutations of records (byte flips, truncations, extreme length words, inserted type bytes)
// rendered as JSON and XML, and of block text files read back. Under the sanitizer build any read
// outside the bytes fails the run; every build checks that each call ends and that the wizard's JSON
// stays JSON.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/values/field_value.h"
#include "records/testing/mutation_test_util.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/record_test_util.h"
#include "records/testing/render_walk.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

void Marker(QornLibClient* c, u32 id, const std::string& text) {
  std::string b = "$\xF3";
  b.append(reinterpret_cast<const char*>(&id), 4);
  u32 n = static_cast<u32>(text.size());
  b.append(reinterpret_cast<const char*>(&n), 4);
  b += text;
  c->AppendRaw(reinterpret_cast<const u8*>(b.data()), static_cast<i32>(b.size()));
}

std::vector<std::vector<u8>> RecordSeeds() {
  std::vector<std::vector<u8>> seeds;
  QornLibClient inner;
  inner.StartRecord("DATS");
  inner.AddLong(1, 7);
  inner.AddCString(9, "Bun");
  inner.AddCString(9, "Roll");
  SystemTime st{.year = 2024, .month = 3, .day = 5};
  inner.AddTime(4, &st);
  inner.AddDateTime(5, &st);
  inner.AddDecimalText(6, "-12.5");
  inner.AddField(7, '!', "\x45\x01\x05\x00\x00\x00", 6);
  Marker(&inner, 2000, "Name");
  QornLibClient appe;
  appe.StartRecord("APPE");
  appe.AddLong(2, 12);
  inner.EmbedRecord(&appe);

  QornLibClient c;
  c.StartRecord("DATS");
  c.AddNamedLong(100, "Opcode", 2);
  c.AddNamedLong(101, "TaskPerformed", 1);
  c.AddCString(220, "{\"a\":[1,{\"b\":null}]}");
  c.AddCString(50, "b5a3c91f21b000001$42|");
  FieldValue v;
  v.SetDouble(1.5);
  c.AddTypedValue(&v);
  c.EmbedRecord(&inner);
  c.EmbedRecord(&inner);
  u32 words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  c.AddEightLongs(13, words);
  c.AddLongPair(14, 1, 2);
  seeds.push_back(rectest::TxBytes(c));

  QornLibClient s;
  s.StartRecord("APPT");
  s.AddLong(3, 5);
  s.AddLong(2, 9);
  QornLibClient scr;
  scr.StartRecord("SCRB");
  scr.AddCString(1, "x'y\"z");
  s.EmbedRecord(&appe);
  s.EmbedRecord(&scr);
  s.EmbedRecord(&appe);
  s.AddCString(120, "on");
  seeds.push_back(rectest::TxBytes(s));
  return seeds;
}

std::vector<u8> Mutate(const std::vector<u8>& seed, std::mt19937* rng) {
  static const u8 kTypes[] = {'+', '!', '*', '$', '#', 'j', 0xEA, 's', 't', 'r', 0xF3, '-', 'E', 0xC5, 'y', '.', '{',
                              '"', '\n', '=', ';', 0};
  static const u32 kLengths[] = {0, 1, 4, 7, 8, 9, 0x80, 0xFF, 0x100, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  return rectest::MutateBytes(seed, kTypes, kLengths, *rng);
}

TEST(RenderMutation, RenderersStayInsideMutatedRecords) {
  std::mt19937 rng(20261214);
  for (const std::vector<u8>& seed : RecordSeeds()) {
    ASSERT_TRUE(rectest::RenderAllWays(seed.data(), seed.size()));
    for (int iter = 0; iter < 1500; ++iter) {
      rectest::ExactBytes exact(Mutate(seed, &rng));
      ASSERT_TRUE(rectest::RenderAllWays(exact.data(), exact.size())) << "iteration " << iter;
    }
  }
}

TEST(RenderMutation, TextReadersTakeMutatedInput) {
  std::mt19937 rng(1214);
  std::vector<std::vector<u8>> seeds;
  const std::string file = "; prices\r\nDATS\r\n1=Bread\r\nprice=2.50\r\n\r\nITEM\n300=x\nName=y\n\n1=z\n";
  seeds.emplace_back(file.begin(), file.end());
  const std::string params = "p1=a&P2=b&&p3=c& p6=";
  seeds.emplace_back(params.begin(), params.end());
  for (const std::vector<u8>& seed : RecordSeeds()) seeds.push_back(seed);
  for (const std::vector<u8>& seed : seeds) {
    for (int iter = 0; iter < 400; ++iter) {
      rectest::ExactBytes exact(Mutate(seed, &rng));
      rectest::ReadTextAllWays(exact.data(), exact.size());
    }
  }
}

}  // namespace
