// Reading JSON text into records beside RapidJSON's SAX reader on the same text. Ours builds the record
// (fields written, one embedded record per object); RapidJSON only tokenises, its handler counting the
// events. Texts of about 2 MB, an array of row objects under one key:
//   - plain: "f<N>" keys read without a dictionary (JsonToRecordPlain),
//   - named: keys resolved through a 500-entry dictionary (JsonToRecord),
// and the named rows again at 10 MB, where the record outgrows the caches.
// Headlines: each at most 2x RapidJSON.
// Fair: RapidJSON's SAX reader is its fastest ordinary reading of the same text; ours does more (it builds the record).
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <chrono>
#include <string>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/record_json_reader.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

constexpr size_t kTextBytes = 2u << 20;

// Rows of a number, a text, a number with a fraction and a flag; named rows use dictionary names for
// the text ("name0".."name499").
std::string RowsText(bool named, size_t bytes = kTextBytes) {
  std::string t = "{\"rows\":[";
  for (int i = 0; t.size() < bytes; ++i) {
    if (i) t += ',';
    std::string key2 = named ? "name" + std::to_string(i % 500) : "f2";
    t += "{\"f1\":" + std::to_string(i) + ",\"" + key2 + "\":\"text " + std::to_string(i) + "\",\"f3\":" +
         std::to_string(i) + ".5,\"f4\":true}";
  }
  return t + "]}";
}

const std::string& PlainText() {
  static const std::string text = RowsText(false);
  return text;
}

const std::string& NamedText() {
  static const std::string text = RowsText(true);
  return text;
}

const std::string& LargeNamedText() {
  static const std::string text = RowsText(true, 10u << 20);
  return text;
}

QornLibClient* Dictionary() {
  static QornLibClient* d = [] {
    auto* c = new QornLibClient;
    c->StartRecord("DICT");
    QornLibClient rows;
    rows.StartRecord("rows");
    for (int i = 0; i < 500; ++i) {
      QornLibClient def;
      def.StartRecord("DMEF");
      def.AddLong(10, static_cast<u32>(1000 + i));
      def.AddCString(162, ("name" + std::to_string(i)).c_str());
      rows.EmbedRecord(&def);
    }
    c->EmbedRecord(&rows);
    return c;
  }();
  return d;
}

i32 ReadPlain(const std::string& t) {
  const u8* p = reinterpret_cast<const u8*>(t.data());
  QornLibClient target;
  target.StartRecord("DATS");
  JsonToRecordPlain(&target, p, p + t.size());
  return target.GetTxLength();
}

i32 ReadNamed(const std::string& t) {
  const u8* p = reinterpret_cast<const u8*>(t.data());
  QornLibClient target;
  target.StartRecord("DATS");
  JsonToRecord(&target, p, p + t.size(), Dictionary(), nullptr);
  return target.GetTxLength();
}

struct Counter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Counter> {
  i64 n = 0;
  bool Default() {
    ++n;
    return true;
  }
};

i64 RapidSax(const std::string& t) {
  rapidjson::Reader reader;
  rapidjson::StringStream ss(t.c_str());
  Counter counter;
  reader.Parse(ss, counter);
  return counter.n;
}

template <typename Read>
void Measure(benchmark::State& state, const std::string& text, const char* what, Read read) {
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(text.size()));
  // Both sides timed back to back for the headline, so that they see the same machine load.
  double ours = lw_bench::NsPerCall([&] { benchmark::DoNotOptimize(read(text)); }, std::chrono::milliseconds(200));
  double rapid = lw_bench::NsPerCall([&] { benchmark::DoNotOptimize(RapidSax(text)); }, std::chrono::milliseconds(200));
  state.counters["x_rapidjson"] = ours / rapid;
  lw_bench::Headline(what, lw_bench::FormatNs(ours), lw_bench::FormatNs(rapid), ours / rapid, 2.0);
}

void BM_JsonReadPlain_Ours(benchmark::State& state) {
  Measure(state, PlainText(), "JSON reading, 2 MiB of f<N> rows vs RapidJSON SAX", ReadPlain);
}

void BM_JsonReadNamed_Ours(benchmark::State& state) {
  Measure(state, NamedText(), "JSON reading, 2 MiB of rows with dictionary names vs RapidJSON SAX", ReadNamed);
}

void BM_JsonReadLargeNamed_Ours(benchmark::State& state) {
  Measure(state, LargeNamedText(), "JSON reading, 10 MiB of rows with dictionary names vs RapidJSON SAX",
          ReadNamed);
}

void BM_JsonReadPlain_Ref(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RapidSax(PlainText()));
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(PlainText().size()));
}

void BM_JsonReadNamed_Ref(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RapidSax(NamedText()));
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(NamedText().size()));
}

void BM_JsonReadLargeNamed_Ref(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RapidSax(LargeNamedText()));
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(LargeNamedText().size()));
}

BENCHMARK(BM_JsonReadPlain_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReadPlain_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReadNamed_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReadNamed_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReadLargeNamed_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonReadLargeNamed_Ref)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return lw_bench::RunWithRatios(argc, argv); }
