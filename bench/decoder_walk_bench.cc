// The record cursor and its neighbours, each beside the plainest code doing the same job:
//   - a decoder walk of a 1 000-field record with typed getters / the bare NextField walk with the same
//     converters (the floor);
//   - the last-occurrence mode on 10 000 fields (one table pass) / a plain walk / the look-ahead that
//     rescans the rest of the record for every field, on 100 repeated numbers (/0) and on distinct
//     numbers (/1, where the rescan is quadratic);
//   - decoder construction (it embeds a client for the names);
//   - 1 000 named integer fields / 1 000 bare ones;
//   - a holder's GetLong on a 64-byte record / FindFieldInRecord;
//   - formatting and parsing a 5-part compound key / snprintf + strtoull doing the same conversions.
// Fair: each reference is the plainest code doing the same job on the same record, with the same converters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "records/tools/compound_key.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/client/record_holder.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

// 1 000 fields: integers, doubles and short texts in turn.
QornLibClient& MixedRecord() {
  static QornLibClient* c = [] {
    auto* r = new QornLibClient();
    r->StartRecord("DATS");
    for (u32 i = 0; i < 1000; ++i) {
      switch (i % 3) {
        case 0: r->AddLong(i % 250, i); break;
        case 1: r->AddDouble(i % 250, 0.5 * i); break;
        default: r->AddCString(i % 250, "text"); break;
      }
    }
    return r;
  }();
  return *c;
}

// 10 000 integer fields over 100 numbers.
QornLibClient& RepeatedRecord() {
  static QornLibClient* c = [] {
    auto* r = new QornLibClient();
    r->StartRecord("DATS");
    for (u32 i = 0; i < 10000; ++i) r->AddLong(i % 100, i);
    return r;
  }();
  return *c;
}

f64 DecoderWalk(QornLibClient& c) {
  QornLibClientDecoder d(&c);
  f64 sum = 0;
  while (d.Next()) sum += d.GetLong() + d.GetDouble() + static_cast<f64>(d.GetInt64());
  return sum;
}

f64 PlainWalk(QornLibClient& c) {
  const u8* p = c.GetTxBuffer() + 8;
  const u8* end = c.GetTxWritePos();
  f64 sum = 0;
  while (p && p < end) {
    u32 id = 0;
    const u8* data = nullptr;
    i32 n = 0;
    u8 type = 0;
    QornLibClient::NextField(&p, end, &id, &data, &n, &type);
    sum += QornLibClient::FieldToLong(data, n, type) + QornLibClient::FieldToDouble(data, n, type, 0.0) +
           static_cast<f64>(QornLibClient::FieldToInt64(data, n, type));
  }
  return sum;
}

void BM_DecoderWalkTypedGetters(benchmark::State& state) {
  QornLibClient& c = MixedRecord();
  for (auto _ : state) benchmark::DoNotOptimize(DecoderWalk(c));
  state.SetItemsProcessed(static_cast<i64>(state.iterations()) * 1000);
  // Headline: the decoder's bookkeeping (names, occurrences, typed getters) over the bare walk with the
  // same converters, timed in alternation; at most 2x.
  if (DecoderWalk(c) != PlainWalk(c)) return state.SkipWithError("the walks read different values");
  lw_bench::AlternatingResult r = lw_bench::NsAlternating([&] { benchmark::DoNotOptimize(DecoderWalk(c)); },
                                                          [&] { benchmark::DoNotOptimize(PlainWalk(c)); },
                                                          std::chrono::milliseconds(30));
  lw_bench::Headline("Decoder walk of 1,000 fields with typed getters vs bare NextField walk",
                     lw_bench::FormatNs(r.ours_ns), lw_bench::FormatNs(r.reference_ns), r.ratio, 2.0);
}
BENCHMARK(BM_DecoderWalkTypedGetters);

void BM_PlainNextFieldWalk(benchmark::State& state) {
  QornLibClient& c = MixedRecord();
  for (auto _ : state) benchmark::DoNotOptimize(PlainWalk(c));
  state.SetItemsProcessed(static_cast<i64>(state.iterations()) * 1000);
}
BENCHMARK(BM_PlainNextFieldWalk);

// 10 000 integer fields, each number once: the worst case for a rescan, which then always reads on to
// the end of the record.
QornLibClient& DistinctRecord() {
  static QornLibClient* c = [] {
    auto* r = new QornLibClient();
    r->StartRecord("DATS");
    for (u32 i = 0; i < 10000; ++i) r->AddLong(1000 + i, i);
    return r;
  }();
  return *c;
}

void BM_DecoderLastOccurrence10k(benchmark::State& state) {
  QornLibClient& c = state.range(0) ? DistinctRecord() : RepeatedRecord();
  for (auto _ : state) {
    QornLibClientDecoder d(&c);
    d.lastOccurrenceOnly = 1;
    i64 sum = 0;
    while (d.Next()) sum += d.GetLong();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_DecoderLastOccurrence10k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DecoderWalk10k(benchmark::State& state) {
  QornLibClient& c = state.range(0) ? DistinctRecord() : RepeatedRecord();
  for (auto _ : state) {
    QornLibClientDecoder d(&c);
    i64 sum = 0;
    while (d.Next()) sum += d.GetLong();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_DecoderWalk10k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The look-ahead as a rescan: for every field, the rest of the record is decoded to see whether its
// number comes again.
void BM_RescanLastOccurrence10k(benchmark::State& state) {
  QornLibClient& c = state.range(0) ? DistinctRecord() : RepeatedRecord();
  for (auto _ : state) {
    const u8* p = c.GetTxBuffer() + 8;
    const u8* end = c.GetTxWritePos();
    i64 sum = 0;
    while (p && p < end) {
      u32 id;
      const u8* data;
      i32 n;
      u8 type;
      QornLibClient::NextField(&p, end, &id, &data, &n, &type);
      bool later = false;
      for (const u8* q = p; q && q < end && !later;) {
        u32 id2;
        const u8* d2;
        i32 n2;
        QornLibClient::NextField(&q, end, &id2, &d2, &n2, nullptr);
        later = q && id2 == id;
      }
      if (!later) sum += QornLibClient::FieldToLong(data, n, type);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_RescanLastOccurrence10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecoderConstruct(benchmark::State& state) {
  QornLibClient& c = MixedRecord();
  for (auto _ : state) {
    QornLibClientDecoder d(&c);
    benchmark::DoNotOptimize(&d);
  }
}
BENCHMARK(BM_DecoderConstruct);

void BM_AddNamedLong1000(benchmark::State& state) {
  QornLibClient c;
  for (auto _ : state) {
    c.Clear();
    c.StartRecord("DATS");
    for (u32 i = 0; i < 1000; ++i) c.AddNamedLong(i & 0xFF, "Amount", static_cast<i32>(i));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<i64>(state.iterations()) * 1000);
}
BENCHMARK(BM_AddNamedLong1000);

void BM_AddLong1000(benchmark::State& state) {
  QornLibClient c;
  for (auto _ : state) {
    c.Clear();
    c.StartRecord("DATS");
    for (u32 i = 0; i < 1000; ++i) c.AddLong(i & 0xFF, i);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<i64>(state.iterations()) * 1000);
}
BENCHMARK(BM_AddLong1000);

QornLibClientRecord& SmallRecord() {
  static QornLibClientRecord* r = [] {
    QornLibClient c;
    c.StartRecord("DATS");
    for (u32 i = 1; i <= 9; ++i) c.AddLong(i, i * 10);  // 8 + 9 * 6 = 62 bytes
    auto* h = new QornLibClientRecord();
    h->SetFromClient(&c);
    return h;
  }();
  return *r;
}

void BM_HolderGetLong(benchmark::State& state) {
  QornLibClientRecord& r = SmallRecord();
  u32 id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r.GetLong(1 + (id++ % 9), -1));
}
BENCHMARK(BM_HolderGetLong);

void BM_FindFieldInRecord(benchmark::State& state) {
  QornLibClientRecord& r = SmallRecord();
  u32 id = 0;
  for (auto _ : state) {
    const u8* d;
    i32 n;
    i32 v = QornLibClient::FindFieldInRecord(r.GetData(), r.GetLength(), 1 + (id++ % 9), &d, &n)
                ? QornLibClient::FieldToLong(d, n, 'E')
                : -1;
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FindFieldInRecord);

const char* kFivePartKey = "b5a3c91f21b000001$42|7f00aa10*142|3c2d1e0fGGGGGHHFNHFBGKCB2e000005*1-5|";

void BM_CompoundKeyFormatParse(benchmark::State& state) {
  CompoundKey k;
  k.Parse(kFivePartKey, 0);
  char buf[256];
  for (auto _ : state) {
    k.Format(buf, sizeof buf, 0);
    CompoundKey back;
    back.Parse(buf, 0);
    benchmark::DoNotOptimize(back.GetCount());
  }
}
BENCHMARK(BM_CompoundKeyFormatParse);

// The same conversions by the C library: five identifiers and values to text and back.
void BM_SnprintfStrtoull(benchmark::State& state) {
  const u32 ids[5] = {0x5A3C91F2, 0x1B000001, 0x7F00AA10, 0x3C2D1E0F, 0x2E000005};
  const i64 values[5] = {0, 42, 4200, 1234567890123, -500};
  char buf[256];
  for (auto _ : state) {
    char* p = buf;
    *p++ = 'b';
    for (i32 i = 0; i < 5; ++i) {
      p += std::snprintf(p, 40, "%8.8" PRIx32 "$%" PRId64 "|", ids[i], values[i]);
    }
    u64 sum = 0;
    for (const char* q = buf + 1; *q;) {
      char id[9];
      std::memcpy(id, q, 8);
      id[8] = 0;
      sum += std::strtoull(id, nullptr, 16);
      char* e;
      sum += static_cast<u64>(std::strtoll(q + 9, &e, 10));
      q = *e == '|' ? e + 1 : e;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SnprintfStrtoull);

}  // namespace

int main(int argc, char** argv) {
  return lw_bench::RunWithRatios(argc, argv, {
      {"BM_DecoderWalkTypedGetters", "BM_PlainNextFieldWalk"},
      {"BM_DecoderLastOccurrence10k/0", "BM_DecoderWalk10k/0"},
      {"BM_RescanLastOccurrence10k/0", "BM_DecoderLastOccurrence10k/0"},
      {"BM_DecoderLastOccurrence10k/1", "BM_DecoderWalk10k/1"},
      {"BM_RescanLastOccurrence10k/1", "BM_DecoderLastOccurrence10k/1"},
      {"BM_AddNamedLong1000", "BM_AddLong1000"},
      {"BM_HolderGetLong", "BM_FindFieldInRecord"},
      {"BM_CompoundKeyFormatParse", "BM_SnprintfStrtoull"},
  });
}
