// Reading records from text: 10 MB of JSON (an array of objects under one key) with a 500-entry
// dictionary, and 1 MB of posstring items, beside RapidJSON's SAX parse of the same JSON text (a
// well-known text-parser floor). The dictionary walk per key dominates ours.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <string>

#include "bench/bench_ratio.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/record_json_reader.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

const std::string& JsonText() {
  static std::string text = [] {
    std::string t = "{\"rows\":[";
    for (int i = 0; t.size() < (10u << 20); ++i) {
      if (i) t += ',';
      t += "{\"f1\":" + std::to_string(i) + ",\"name" + std::to_string(i % 500) + "\":\"text " + std::to_string(i) +
           "\",\"f3\":" + std::to_string(i) + ".5,\"f4\":true}";
    }
    return t + "]}";
  }();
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

void BM_JsonToRecord(benchmark::State& state) {
  const std::string& t = JsonText();
  const u8* p = reinterpret_cast<const u8*>(t.data());
  for (auto _ : state) {
    QornLibClient target;
    target.StartRecord("DATS");
    JsonToRecord(&target, p, p + t.size(), Dictionary(), nullptr);
    benchmark::DoNotOptimize(target.GetTxLength());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(t.size()));
}
BENCHMARK(BM_JsonToRecord)->Unit(benchmark::kMillisecond);

struct Counter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Counter> {
  i64 n = 0;
  bool Default() {
    ++n;
    return true;
  }
};

void BM_RapidJsonSaxFloor(benchmark::State& state) {
  const std::string& t = JsonText();
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::StringStream ss(t.c_str());
    Counter counter;
    reader.Parse(ss, counter);
    benchmark::DoNotOptimize(counter.n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(t.size()));
}
BENCHMARK(BM_RapidJsonSaxFloor)->Unit(benchmark::kMillisecond);

void BM_FromPosString(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "f" + std::to_string(i % 300 + 1) + "(value " + std::to_string(i) + ") ";
  for (auto _ : state) {
    QornLibClient c;
    c.FromPosString(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()), nullptr);
    benchmark::DoNotOptimize(c.GetTxLength());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(text.size()));
}
BENCHMARK(BM_FromPosString)->Unit(benchmark::kMillisecond);

}  // namespace

// Ours builds the record, RapidJSON only tokenises: at most twice its time.
int main(int argc, char** argv) {
  return lw_bench::RunWithRatios(
      argc, argv, {{"BM_JsonToRecord", "BM_RapidJsonSaxFloor", "JSON reading 10 MB / RapidJSON SAX", 2.0}});
}
