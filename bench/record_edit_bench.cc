// Record edits, checks, the scrambled frame and the change merge, each beside its floor:
//   RemoveField of the first field of a 64 MB record  vs  a bare memmove of the same bytes;
//   IsValidRecord of a 64 MB record                   vs  a plain NextField walk of it;
//   ScrambleFrame + UnscrambleFrame of 1 MB           vs  two memcpy of 1 MB;
//   MergeChangeRecord of 500 fields into 1,000        vs  one walk of both records.
// Fair: each reference is the floor of its job: a memmove, a walk or two copies of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "records/client/qorn_lib_client.h"
#include "records/tools/change_merge.h"
#include "records/tools/record_checks.h"
#include "records/tools/scrambled_frame.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

// Sizes and lengths here are passed as i32; 64 << 20 is 67,108,864, well inside that range even
// after Fill runs a little past it.
constexpr i32 kBig = 64 << 20;

// A record of about `bytes` bytes: 'E' fields and 100-byte texts, a few embedded records.
void Fill(QornLibClient* c, i32 bytes) {
  // Field ids cycle through 1 to 250 (i = 249 gives 250, i = 250 gives 1 again), so ids repeat
  // throughout the record, and the number and the text of one round share an id. The length is
  // tested only before a round, so the record ends at or slightly above `bytes`.
  c->StartRecord("DATS");
  std::vector<u8> text(100, 't');
  QornLibClient e;
  e.StartRecord("ELEM");
  for (u32 k = 1; k <= 10; ++k) e.AddLong(k, k);
  for (u32 i = 0; c->GetTxLength() < bytes; ++i) {
    c->AddLong(i % 250 + 1, i);
    c->AddString(i % 250 + 1, text.data(), 100);
    // True at i = 0 as well, so even a small record holds at least one embedded record.
    if (i % 1000 == 0) c->EmbedRecord(&e);
  }
}

// Built once, on the first call, and shared by the 64 MB benchmarks. Callers that cast the const
// away must not let the bytes change, or later benchmarks would measure a different record.
const std::vector<u8>& BigRecord() {
  static std::vector<u8> bytes = [] {
    QornLibClient c;
    Fill(&c, kBig);
    return std::vector<u8>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
  }();
  return bytes;
}

void BM_RemoveFirstField(benchmark::State& state) {
  QornLibClient c;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass takes a field out, so the full record is attached again first; the timer is paused
    // so that this set-up is not counted.
    c.AttachTxBuffer(const_cast<u8*>(BigRecord().data()), static_cast<i32>(BigRecord().size()), 1);
    state.ResumeTiming();
    // Fill's first round writes id 1, so the match lies at the very front and everything behind it
    // has to close up.
    benchmark::DoNotOptimize(c.RemoveField(1, 0));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(BigRecord().size()));
}
BENCHMARK(BM_RemoveFirstField)->Unit(benchmark::kMillisecond);

void BM_MemmoveFloor(benchmark::State& state) {
  // A private copy, because the loop overwrites its bytes.
  std::vector<u8> buf = BigRecord();
  for (auto _ : state) {
    // Closes a six-byte gap right after the 8-byte record header. Source and destination overlap,
    // which memmove allows and memcpy does not. The vector keeps its size, so every pass moves the
    // same number of bytes.
    std::memmove(buf.data() + 8, buf.data() + 14, buf.size() - 14);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(buf.size()));
}
BENCHMARK(BM_MemmoveFloor)->Unit(benchmark::kMillisecond);

void BM_IsValidRecord(benchmark::State& state) {
  QornLibClient c;
  c.AttachTxBuffer(const_cast<u8*>(BigRecord().data()), static_cast<i32>(BigRecord().size()), 0);
  for (auto _ : state) benchmark::DoNotOptimize(IsValidRecord(c));
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(BigRecord().size()));
}
BENCHMARK(BM_IsValidRecord)->Unit(benchmark::kMillisecond);

void BM_PlainWalkFloor(benchmark::State& state) {
  // Fields begin after the 8-byte header; starting at 0 would read the header as a field.
  const u8* begin = BigRecord().data() + 8;
  const u8* end = BigRecord().data() + BigRecord().size();
  for (auto _ : state) {
    i64 n = 0;
    // There is no increment here: NextField moves p itself, and a null p ends the walk just as
    // reaching the end does.
    for (const u8* p = begin; p && p < end;) {
      u32 id = 0;
      const u8* data = nullptr;
      i32 len = 0;
      QornLibClient::NextField(&p, end, &id, &data, &len, nullptr);
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(BigRecord().size()));
}
BENCHMARK(BM_PlainWalkFloor)->Unit(benchmark::kMillisecond);

void BM_ScrambleRoundTrip(benchmark::State& state) {
  QornLibClient src;
  Fill(&src, 1 << 20);
  std::vector<u8> record(src.GetTxBuffer(), src.GetTxBuffer() + src.GetTxLength());
  const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // One transmit buffer with room for the frame, reused: the loop measures the frame, not growth.
  const i32 n = static_cast<i32>(record.size());
  QornLibClient c, back;
  c.AttachTxBuffer(record.data(), n, 1);
  c.GrowTx(64, 1);
  for (auto _ : state) {
    // Scrambling works in c's own buffer, so each pass first puts the plain bytes back and resets
    // the length to n. Both steps are inside the timed loop.
    std::memcpy(c.GetTxBuffer(), record.data(), record.size());
    c.SetTxLength(0, n);
    ScrambleFrame(c, 1, key, sizeof key);
    UnscrambleFrame(back, c.GetTxBuffer(), c.GetTxLength(), key, sizeof key);
    benchmark::DoNotOptimize(back.GetRxBuffer());
    // Empties the receiving client so that the next pass can reuse it.
    back.Clear();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(record.size()));
}
BENCHMARK(BM_ScrambleRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFloor(benchmark::State& state) {
  std::vector<u8> a(1 << 20, 1), b(1 << 20), c(1 << 20);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    // Reads what the first copy wrote, as unscrambling reads the scrambled frame.
    std::memcpy(c.data(), b.data(), b.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(a.size()));
}
BENCHMARK(BM_MemcpyFloor)->Unit(benchmark::kMicrosecond);

// The image has ids 100 to 1099 and the change has the even ones, 100 to 1098, so every changed id
// exists in the image. For i = 3 the change carries 4 under id 106, where the image holds 6; only
// id 102 has the same value, 2, in both.
void MergeRecords(QornLibClient* image, QornLibClient* change) {
  image->StartRecord("IMAG");
  for (u32 i = 0; i < 1000; ++i) image->AddLong(100 + i, i);
  change->StartRecord("CHNG");
  for (u32 i = 0; i < 500; ++i) change->AddLong(100 + 2 * i, i + 1);
}

void BM_Merge(benchmark::State& state) {
  QornLibClient image, change;
  MergeRecords(&image, &change);
  std::vector<u8> original(image.GetTxBuffer(), image.GetTxBuffer() + image.GetTxLength());
  for (auto _ : state) {
    // The merge edits the image, so each pass starts again from the saved bytes; this attach is
    // part of the measured time.
    image.AttachTxBuffer(original.data(), static_cast<i32>(original.size()), 1);
    MergeChangeRecord(image, &change, 0);
    benchmark::DoNotOptimize(image.GetTxBuffer());
  }
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMicrosecond);

void BM_MergeWalkFloor(benchmark::State& state) {
  QornLibClient image, change;
  MergeRecords(&image, &change);
  for (auto _ : state) {
    i64 n = 0;
    for (QornLibClient* c : {&image, &change}) {
      const u8* end = c->GetTxWritePos();
      for (const u8* p = c->GetTxBuffer() + 8; p && p < end;) {
        u32 id = 0;
        const u8* data = nullptr;
        i32 len = 0;
        QornLibClient::NextField(&p, end, &id, &data, &len, nullptr);
        // Summing the ids gives the walk a result that DoNotOptimize can keep alive.
        n += id;
      }
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_MergeWalkFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The first two strings in a row must match the registered benchmark names, which come from the
  // function names, so renaming a function means changing its row too.
  return lw_bench::RunWithRatios(
      argc, argv,
      {{"BM_RemoveFirstField", "BM_MemmoveFloor", "RemoveField of a 64 MB record / memmove", lw_bench::kNoTarget},
       {"BM_IsValidRecord", "BM_PlainWalkFloor", "IsValidRecord of 64 MB / plain field walk", lw_bench::kNoTarget},
       {"BM_ScrambleRoundTrip", "BM_MemcpyFloor", "scramble + unscramble 1 MB / two memcpy", lw_bench::kNoTarget},
       {"BM_Merge", "BM_MergeWalkFloor", "change merge 500 into 1,000 fields / walk of both", lw_bench::kNoTarget}});
}
