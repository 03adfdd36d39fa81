// Seeded mutations of records (byte flips, truncations, extreme length words, inserted type bytes)
// rendered as JSON and XML, and of block text files read back. Under the sanitizer build any read
// outside the bytes fails the run; every build checks that each call ends and that the wizard's JSON
// stays JSON.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/testing/mutation_test_util.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/testing/record_test_util.h"
#include "records/testing/render_walk.h"
#include "records/text/text_readers.h"
#include "records/text/variant_loader.h"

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

// A record a reader made from outside text: its length word covers exactly the bytes written, and its
// fields walk from the header to that end, each field's bytes inside the record. Holds in every build,
// so the readers are checked where no sanitizer watches them too.
bool SoundRecord(const u8* rec, i32 len) {
  if (len == 0) return true;
  if (rec == nullptr || len < 8 || LoadU32(rec + 4) != static_cast<u32>(len)) return false;
  const u8* end = rec + len;
  FieldIterator it(rec + 8, end);
  FieldView f;
  while (it.Next(&f)) {
    if (f.next <= f.at || f.next > end) return false;
    if (f.data != nullptr && (f.length < 0 || f.data < rec || f.data + f.length > end)) return false;
  }
  return !it.broken();
}

// What the text readers make of the bytes: sound records, variants accepted as records that render
// every way, and parameters no longer than the text they came from.
bool TextReadsAreSound(const u8* data, size_t size) {
  for (QornLibClient* dictionary : {static_cast<QornLibClient*>(nullptr), rectest::FieldDictionary()}) {
    FILE* f = size ? fmemopen(const_cast<u8*>(data), size, "r") : nullptr;
    QornLibClient c;
    TextFileToArray(c, f, 1, dictionary);
    if (f) std::fclose(f);
    if (!SoundRecord(c.GetTxBuffer(), c.GetTxLength())) return false;
  }
  FieldValue v;
  v.SetBytes(data, static_cast<u32>(size));
  for (i32 form : {0, 2, 6}) {
    QornLibClient c;
    if (SetFromVariant(c, form, &v) == 1 &&
        !rectest::RenderAllWays(c.GetTxBuffer(), static_cast<size_t>(c.GetTxLength()))) {
      return false;
    }
  }
  QornLibClient p;
  p.StartRecord("DATS");
  p.AddString(20, data, static_cast<i32>(size));
  FieldValue params[7];
  ParsePositionalParameters(p, params, 7);
  for (const FieldValue& param : params) {
    if (param.GetLength() < 0 || static_cast<size_t>(param.GetLength()) > size) return false;
  }
  return true;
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
      ASSERT_TRUE(TextReadsAreSound(exact.data(), exact.size())) << "iteration " << iter;
    }
  }
}

}  // namespace
