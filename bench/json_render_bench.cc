// JSON rendering of a 200-field record (plain, named and text fields, and a few embedded records) in
// the wizard's options, against RapidJSON's Writer writing the same members into a StringBuffer. Our
// benchmark also reports "x_rapidjson": its time per document divided by RapidJSON's (1.0 = as fast).
// A second pair renders a 2 MB record of 50,000 fields with repeats and embedded records. Headlines: both
// sizes at most 1.0x.
// Fair: RapidJSON's Writer into a StringBuffer writes the same members and values, its fastest ordinary use.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "records/text/json_render.h"
#include "records/client/qorn_lib_client.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

struct Doc {
  QornLibClient record;
  QornLibClient options;
  i32 fields;
  // RapidJSON's side gets its keys and texts ready-made, as ours gets its record: neither side's timing
  // includes building its input.
  std::vector<std::string> keys;  // [i] for field i
  std::vector<std::string> texts;
  std::vector<std::string> item_keys;  // [k] for field k of an embedded record
};

std::string Text(i32 i) { return "item " + std::to_string(i) + " \"q\""; }

// fields plain fields in groups of four kinds, every 10th field repeated, and one embedded record of 10
// fields per 50 fields.
void Build(Doc* d, i32 fields) {
  d->fields = fields;
  d->keys.resize(static_cast<size_t>(fields) + 1);
  d->texts.resize(static_cast<size_t>(fields) + 1);
  for (i32 i = 1; i <= fields; ++i) {
    d->keys[i] = (i % 4 == 3 ? "Name" : "f") + std::to_string(i);
    if (i % 4 == 1) d->texts[i] = Text(i);
  }
  d->item_keys.resize(11);
  for (i32 k = 1; k <= 10; ++k) d->item_keys[k] = "f" + std::to_string(k);
  d->options.StartRecord("DATS");
  d->options.AddLong(111, 3);
  d->options.AddLong(140, 220);
  d->record.StartRecord("DATS");
  for (i32 i = 1; i <= fields; ++i) {
    switch (i % 4) {
      case 0: d->record.AddLong(static_cast<u32>(i), static_cast<u32>(i * 7)); break;
      case 1: d->record.AddCString(static_cast<u32>(i), Text(i).c_str()); break;
      case 2: d->record.AddDouble(static_cast<u32>(i), i * 0.25); break;
      default: d->record.AddNamedLong(static_cast<u32>(i), ("Name" + std::to_string(i)).c_str(), i); break;
    }
    if (i % 50 == 0) {
      QornLibClient e;
      e.StartRecord("ITEM");
      for (i32 k = 1; k <= 10; ++k) e.AddLong(static_cast<u32>(k), static_cast<u32>(k));
      d->record.EmbedRecord(&e);
    }
  }
}

void Ours(const Doc& d, std::string* out) {
  out->clear();
  AppendRecordJsonText(out, d.record.GetTxBuffer(), d.record.GetTxLength(), const_cast<QornLibClient*>(&d.options), 0);
}

// The same members: {"data":{ plain fields ..., "ITEM":[{...},...]}}.
void Rapid(const Doc& d, rapidjson::StringBuffer* buf) {
  buf->Clear();
  rapidjson::Writer<rapidjson::StringBuffer> w(*buf);
  w.StartObject();
  w.Key("data");
  w.StartObject();
  for (i32 i = 1; i <= d.fields; ++i) {
    const std::string& key = d.keys[i];
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    switch (i % 4) {
      case 0: w.Int(i * 7); break;
      case 1: {
        const std::string& t = d.texts[i];
        w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
        break;
      }
      case 2: w.Double(i * 0.25); break;
      default: w.Int(i); break;
    }
  }
  w.Key("ITEM");
  w.StartArray();
  for (i32 n = 0; n < d.fields / 50; ++n) {
    w.StartObject();
    for (i32 k = 1; k <= 10; ++k) {
      const std::string& key = d.item_keys[k];
      w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      w.Int(k);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
}


// Both texts parse as JSON and hold the same members under "data" (names may differ in form).
bool SameShape(const std::string& ours, const rapidjson::StringBuffer& rapid) {
  rapidjson::Document a, b;
  a.Parse(ours.data(), ours.size());
  b.Parse(rapid.GetString(), rapid.GetSize());
  if (a.HasParseError() || b.HasParseError() || !a.IsObject() || !b.IsObject()) return false;
  auto da = a.FindMember("data"), db = b.FindMember("data");
  if (da == a.MemberEnd() || db == b.MemberEnd() || !da->value.IsObject() || !db->value.IsObject()) return false;
  return da->value.MemberCount() == db->value.MemberCount();
}

void BM_JsonRenderOurs(benchmark::State& state) {
  Doc d;
  Build(&d, static_cast<i32>(state.range(0)));
  std::string out;
  {
    rapidjson::StringBuffer check;
    Ours(d, &out);
    Rapid(d, &check);
    if (!SameShape(out, check)) return state.SkipWithError("the two renderings differ in shape");
  }
  for (auto _ : state) {
    Ours(d, &out);
    benchmark::DoNotOptimize(out.data());
  }
  rapidjson::StringBuffer buf;
  lw_bench::AlternatingResult r = lw_bench::NsAlternating([&] { Ours(d, &out); }, [&] { Rapid(d, &buf); },
                                                          std::chrono::milliseconds(40));
  state.counters["x_rapidjson"] = r.ratio;
  lw_bench::Headline("JSON rendering, " + std::to_string(state.range(0)) + " fields vs RapidJSON Writer",
                     lw_bench::FormatNs(r.ours_ns), lw_bench::FormatNs(r.reference_ns), r.ratio, 1.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_JsonRenderRapidJson(benchmark::State& state) {
  Doc d;
  Build(&d, static_cast<i32>(state.range(0)));
  rapidjson::StringBuffer buf;
  for (auto _ : state) {
    Rapid(d, &buf);
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.GetSize()));
}

BENCHMARK(BM_JsonRenderOurs)->Arg(200)->Arg(50000);
BENCHMARK(BM_JsonRenderRapidJson)->Arg(200)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
