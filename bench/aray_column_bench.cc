// Reading one column of a 10,000-row "ARAY" reply, row by row, against a plain loop over the same values
// held in a std::vector (the floor): the first read of a reply just received (each pass a fresh one) and a
// read of a reply read before, timed apart; also stepping GetSubRecord through 5,000 embedded records of a
// 400,000-byte reply with its remembered positions, against a fresh client each step (the plain walk).
// Prints the ratios after the runs.
// Fair: the vector loop reads the same values already decoded, the floor of any column read; both sides read every row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_reply_set.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

constexpr i32 kRows = 10000;

std::vector<u8> MakeAray() {
  QornLibClient w;
  w.StartRecord("ARAY");
  for (const char* name : {"Id", "Price", "Name", "Qty"}) {
    w.OpenSubRecord("COLD");
    w.AddCString(3, name);
    w.CloseSubRecord();
  }
  w.AddLong(2, kRows);
  for (i32 i = 0; i < kRows; ++i) {
    u8 row[64];
    u8* p = row;
    *p++ = 4;
    std::memcpy(p, &i, 4);
    p += 4;
    f64 price = i * 0.25;
    *p++ = 16;
    std::memcpy(p, &price, 8);
    p += 8;
    *p++ = 34;
    *p++ = 5;
    std::memcpy(p, "item_", 5);
    p += 5;
    *p++ = 22;  // 12.3
    *p++ = 0x21;
    *p++ = 0x3A;
    w.AddString(7, row, static_cast<i32>(p - row));
  }
  return std::vector<u8>(w.GetTxBuffer(), w.GetTxBuffer() + w.GetTxLength());
}

// The loop a program runs over one column: the row's set, its first column.
i64 SumFirstColumn(QornLibClient& c, FieldValue* v) {
  i64 sum = 0;
  for (i32 r = 0; r < kRows; ++r) {
    c.GetReplySet(r)->GetColumnValue(0, v);
    sum += v->GetLongRaw();
  }
  return sum;
}

// The first read of a reply just received, as a program reads its replies: every pass reads a client
// that has just installed a fresh reply and read nothing of it yet. A program keeps its client from call
// to call (clearing it for each), so the clients here live through the run too: kFresh at a time are
// cleared and given the reply with the timing paused, then read one a pass.
void BM_ArayColumnFirstRead(benchmark::State& state) {
  constexpr size_t kFresh = 4;
  const std::vector<u8> reply = MakeAray();
  std::vector<std::unique_ptr<QornLibClient>> clients;
  for (size_t i = 0; i < kFresh; ++i) clients.push_back(std::make_unique<QornLibClient>());
  size_t next = kFresh;
  FieldValue v;
  bool ok = true;
  for (auto _ : state) {
    if (next == kFresh) {
      state.PauseTiming();
      for (std::unique_ptr<QornLibClient>& c : clients) {
        c->Clear();
        ok = ok && c->AppendReply(reply) == 1 && c->GetReplySetCount() == kRows;
      }
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(SumFirstColumn(*clients[next++], &v));
  }
  if (!ok) state.SkipWithError("the reply did not install");
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ArayColumnFirstRead);

// The same column read again from a reply read before: every row's set exists.
void BM_ArayColumnReRead(benchmark::State& state) {
  std::vector<u8> reply = MakeAray();
  QornLibClient c;
  c.AppendReply(reply);
  FieldValue v;
  benchmark::DoNotOptimize(SumFirstColumn(c, &v));
  for (auto _ : state) benchmark::DoNotOptimize(SumFirstColumn(c, &v));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ArayColumnReRead);

void BM_VectorColumnRead(benchmark::State& state) {
  std::vector<i32> values(kRows);
  for (i32 i = 0; i < kRows; ++i) values[i] = i;
  for (auto _ : state) {
    i64 sum = 0;
    for (i32 r = 0; r < kRows; ++r) {
      benchmark::DoNotOptimize(values[r]);
      sum += values[r];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_VectorColumnRead);

std::vector<u8> MakeBigReply() {
  QornLibClient w;
  w.StartRecord("REPL");
  std::string pad(64, 'p');
  for (i32 i = 0; i < 5000; ++i) {
    w.OpenSubRecord("DATS");
    w.AddLong(1, static_cast<u32>(i));
    w.AddCString(2, pad.c_str());
    w.CloseSubRecord();
  }
  return std::vector<u8>(w.GetTxBuffer(), w.GetTxBuffer() + w.GetTxLength());
}

void BM_SubRecordSteppingRemembered(benchmark::State& state) {
  std::vector<u8> reply = MakeBigReply();
  QornLibClient c;
  c.SetReply(reply.data(), static_cast<i32>(reply.size()));
  QornLibClient target;
  for (auto _ : state) {
    for (i32 i = 0; i < 5000; ++i) benchmark::DoNotOptimize(c.GetSubRecord("DATS", i, &target, 0));
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_SubRecordSteppingRemembered)->Unit(benchmark::kMillisecond);

void BM_SubRecordSteppingPlainWalk(benchmark::State& state) {
  std::vector<u8> reply = MakeBigReply();
  QornLibClient target;
  for (auto _ : state) {
    for (i32 i = 0; i < 5000; i += 1) {
      // A client that remembers nothing: every lookup walks from the first field.
      QornLibClient c;
      c.AttachTxBuffer(reply.data(), static_cast<i32>(reply.size()), 0);
      benchmark::DoNotOptimize(c.GetSubRecord("DATS", i, &target, 0));
    }
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_SubRecordSteppingPlainWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return lw_bench::RunWithRatios(argc, argv, {
      {"BM_ArayColumnFirstRead", "BM_VectorColumnRead", "ARAY column first read of a fresh reply / std::vector loop", 5.0},
      {"BM_ArayColumnReRead", "BM_VectorColumnRead", "ARAY column read again per row / std::vector loop", 3.0},
      {"BM_SubRecordSteppingPlainWalk", "BM_SubRecordSteppingRemembered"},
  });
}
