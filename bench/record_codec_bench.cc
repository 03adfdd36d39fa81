// Record codec: writing a 20-field record (8 32-bit integers, 6 short texts, 4 doubles, 2 packed dates)
// into a reused client and walking it back, side by side with
//   - memcpy of the same bytes (the memory-bandwidth floor),
//   - protobuf's CodedOutputStream / CodedInputStream writing and reading the same values (when the
//     protobuf headers are present and the program is linked with libprotobuf: LW_BENCH_PROTOBUF),
//   - a plain varint tag/value coder in the same shape, so a ratio is printed without protobuf too.
//   - protobuf's generated code for the same record (bench/proto/record20.proto: set, serialise, parse,
//     read every field) against the user-facing QornLibClientDecoder reading every field with its typed
//     getter (target: at most 1.0x),
// Also: construct + destroy of a client, and the bounded walk over a 64 MB buffer of such records.
// Fair: protobuf's coded streams and generated code write and read the same values as usual; memcpy is the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime_types.h"
#include "records/client/qorn_lib_client.h"

#if defined(LW_BENCH_PROTOBUF) && __has_include(<google/protobuf/io/coded_stream.h>)
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#define HAVE_PROTOBUF 1
#endif
#if defined(LW_BENCH_PROTOBUF_GENERATED) && defined(HAVE_PROTOBUF)
#include "proto/record20.pb.h"
#define HAVE_PROTOBUF_GENERATED 1
#endif
#include "records/client/qorn_lib_decoder.h"
#include "records/codec/field_iterator.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

const char* const kTexts[6] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};

SystemTime Date() {
  SystemTime st;
  st.year = 2024;
  st.month = 3;
  st.day = 5;
  st.hour = 14;
  st.minute = 7;
  st.second = 9;
  return st;
}

void WriteRecord(QornLibClient& c, u32 salt, const SystemTime& st) {
  c.StartRecord("DATS");
  for (u32 i = 0; i < 8; ++i) c.AddLong(1 + i, salt + i);
  for (u32 i = 0; i < 6; ++i) {
    c.AddString(10 + i, reinterpret_cast<const u8*>(kTexts[i]), static_cast<i32>(std::strlen(kTexts[i])));
  }
  for (u32 i = 0; i < 4; ++i) c.AddDouble(20 + i, 1.5 * (salt + i));
  c.AddDateTime(30, &st);
  c.AddDateTime(31, &st);
}

// Sums what a reader would use, so the walk cannot be optimised away.
u64 WalkRecord(const u8* p, const u8* end) {
  u64 sum = 0;
  while (p && p < end) {
    u32 id = 0;
    const u8* data = nullptr;
    i32 length = 0;
    u8 type = 0;
    QornLibClient::NextField(&p, end, &id, &data, &length, &type);
    sum += id + static_cast<u64>(length) + type;
  }
  return sum;
}

u64 WriteAndWalk(QornLibClient& c, u32 salt, const SystemTime& st) {
  c.Clear();
  WriteRecord(c, salt, st);
  return WalkRecord(c.GetTxBuffer() + 8, c.GetTxWritePos());
}

#ifdef HAVE_PROTOBUF
u64 ProtobufWriteAndRead(std::vector<u8>& buf, u32 salt, size_t* out_size);
#endif

void BM_RecordWriteAndWalk(benchmark::State& state) {
  QornLibClient c;
  SystemTime st = Date();
  u32 salt = 0;
  for (auto _ : state) benchmark::DoNotOptimize(WriteAndWalk(c, ++salt, st));
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * c.GetTxLength());
#ifdef HAVE_PROTOBUF
  // Headline: both sides timed in alternating windows (the median of their ratios), so that a burst of
  // load from elsewhere falls on both alike; target 1.0x.
  std::vector<u8> buf(1024);
  size_t size = 0;
  const lw_bench::AlternatingResult r = lw_bench::NsAlternating(
      [&] { benchmark::DoNotOptimize(WriteAndWalk(c, ++salt, st)); },
      [&] { benchmark::DoNotOptimize(ProtobufWriteAndRead(buf, ++salt, &size)); }, std::chrono::milliseconds(30), 64);
  lw_bench::Headline("Record write and walk, 20 fields vs protobuf coded streams", lw_bench::FormatNs(r.ours_ns),
                     lw_bench::FormatNs(r.reference_ns), r.ratio, 1.0);
#endif
}
BENCHMARK(BM_RecordWriteAndWalk);

#ifdef HAVE_PROTOBUF_GENERATED
u64 PackedDate(const SystemTime& st) {
  return static_cast<u64>(st.year) << 40 | static_cast<u64>(st.month) << 32 | static_cast<u64>(st.day) << 24 |
         static_cast<u64>(st.hour) << 16 | static_cast<u64>(st.minute) << 8 | static_cast<u64>(st.second);
}

// Written into a reused client and read back field by field through the decoder, each field with the
// getter a user would call for its type; a sum of what was read, so that nothing is optimised away.
f64 WriteAndDecode(QornLibClient& c, u32 salt, const SystemTime& st) {
  c.Clear();
  WriteRecord(c, salt, st);
  QornLibClientDecoder d(&c);
  f64 sum = 0;
  SystemTime when;
  while (d.Next()) {
    const u32 id = d.GetId();
    if (id < 10) {
      sum += d.GetLong();
    } else if (id < 20) {
      sum += d.GetLength() + d.GetData()[0];
    } else if (id < 30) {
      sum += d.GetDouble();
    } else {
      // Read, not summed: the check compares numbers, texts and doubles only.
      benchmark::DoNotOptimize(d.GetDateTime(&when));
      benchmark::DoNotOptimize(when);
    }
  }
  return sum;
}

// The same values set on a reused generated message, serialised into a reused string, parsed into a
// second reused message and read back.
struct GeneratedSide {
  lw_bench::Record20 out, in;
  std::string wire;

  f64 WriteAndRead(u32 salt, const SystemTime& st) {
    out.Clear();
    out.set_n1(salt + 0); out.set_n2(salt + 1); out.set_n3(salt + 2); out.set_n4(salt + 3);
    out.set_n5(salt + 4); out.set_n6(salt + 5); out.set_n7(salt + 6); out.set_n8(salt + 7);
    out.set_t1(kTexts[0]); out.set_t2(kTexts[1]); out.set_t3(kTexts[2]);
    out.set_t4(kTexts[3]); out.set_t5(kTexts[4]); out.set_t6(kTexts[5]);
    out.set_d1(1.5 * (salt + 0)); out.set_d2(1.5 * (salt + 1)); out.set_d3(1.5 * (salt + 2)); out.set_d4(1.5 * (salt + 3));
    out.set_when1(PackedDate(st)); out.set_when2(PackedDate(st));
    out.SerializeToString(&wire);
    if (!in.ParseFromString(wire)) return -1;
    f64 sum = static_cast<f64>(in.n1()) + in.n2() + in.n3() + in.n4() + in.n5() + in.n6() + in.n7() + in.n8();
    for (const std::string* t : {&in.t1(), &in.t2(), &in.t3(), &in.t4(), &in.t5(), &in.t6()}) {
      sum += static_cast<f64>(t->size()) + static_cast<u8>((*t)[0]);
    }
    sum += in.d1() + in.d2() + in.d3() + in.d4();
    benchmark::DoNotOptimize(in.when1());
    benchmark::DoNotOptimize(in.when2());
    return sum;
  }
};

void BM_DecoderVsGeneratedProtobuf(benchmark::State& state) {
  QornLibClient c;
  GeneratedSide pb;
  SystemTime st = Date();
  u32 salt = 1;
  // Both sides read the same values.
  if (WriteAndDecode(c, salt, st) != pb.WriteAndRead(salt, st)) return state.SkipWithError("the sides read different values");
  for (auto _ : state) benchmark::DoNotOptimize(WriteAndDecode(c, ++salt, st));
  lw_bench::AlternatingResult r =
      lw_bench::NsAlternating([&] { benchmark::DoNotOptimize(WriteAndDecode(c, ++salt, st)); },
                              [&] { benchmark::DoNotOptimize(pb.WriteAndRead(++salt, st)); },
                              std::chrono::milliseconds(30), 64);
  state.counters["x_generated"] = r.ratio;
  lw_bench::Headline("QornLibClientDecoder write and read, 20 fields vs generated protobuf",
                     lw_bench::FormatNs(r.ours_ns), lw_bench::FormatNs(r.reference_ns), r.ratio, 1.0);
}
BENCHMARK(BM_DecoderVsGeneratedProtobuf);
#endif

void BM_RecordWriteOnly(benchmark::State& state) {
  QornLibClient c;
  SystemTime st = Date();
  u32 salt = 0;
  for (auto _ : state) {
    c.Clear();
    WriteRecord(c, ++salt, st);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * c.GetTxLength());
}
BENCHMARK(BM_RecordWriteOnly);

void BM_RecordWalkWithValues(benchmark::State& state) {
  QornLibClient c;
  SystemTime st = Date();
  WriteRecord(c, 1, st);
  FieldValue v;
  for (auto _ : state) {
    const u8* p = c.GetTxBuffer() + 8;
    const u8* end = c.GetTxWritePos();
    while (p && p < end) {
      u32 id;
      const u8* data;
      i32 length;
      QornLibClient::NextField(&p, end, &id, &data, &length, nullptr, &v);
    }
    benchmark::DoNotOptimize(v.type);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * c.GetTxLength());
}
BENCHMARK(BM_RecordWalkWithValues);

// The same bytes copied: the floor for any writer of this record.
void BM_MemcpyOfTheRecord(benchmark::State& state) {
  QornLibClient c;
  SystemTime st = Date();
  WriteRecord(c, 1, st);
  std::vector<u8> src(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
  std::vector<u8> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(src.size()));
}
BENCHMARK(BM_MemcpyOfTheRecord);

// A varint tag/value coder of the same values (the layout protobuf's wire format uses).
u8* PutVarint(u8* p, u64 v) {
  while (v >= 0x80) {
    *p++ = static_cast<u8>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<u8>(v);
  return p;
}
const u8* GetVarint(const u8* p, const u8* end, u64* v) {
  u64 r = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    u8 b = *p++;
    r |= static_cast<u64>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      *v = r;
      return p;
    }
  }
  return nullptr;
}

void BM_VarintWriteAndWalk(benchmark::State& state) {
  std::vector<u8> buf(1024);
  u32 salt = 0;
  size_t size = 0;
  for (auto _ : state) {
    ++salt;
    u8* p = buf.data();
    for (u32 i = 0; i < 8; ++i) {
      p = PutVarint(p, (1 + i) << 3);
      p = PutVarint(p, salt + i);
    }
    for (u32 i = 0; i < 6; ++i) {
      size_t n = std::strlen(kTexts[i]);
      p = PutVarint(p, ((10 + i) << 3) | 2);
      p = PutVarint(p, n);
      std::memcpy(p, kTexts[i], n);
      p += n;
    }
    for (u32 i = 0; i < 4; ++i) {
      p = PutVarint(p, ((20 + i) << 3) | 1);
      f64 d = 1.5 * (salt + i);
      std::memcpy(p, &d, 8);
      p += 8;
    }
    for (u32 i = 0; i < 2; ++i) {
      p = PutVarint(p, ((30 + i) << 3) | 5);
      u32 w = 0x4CCAE1C9;
      std::memcpy(p, &w, 4);
      p += 4;
    }
    size = static_cast<size_t>(p - buf.data());
    u64 sum = 0;
    for (const u8* q = buf.data(); q && q < p;) {
      u64 tag = 0, v = 0;
      q = GetVarint(q, p, &tag);
      if (!q) break;
      switch (tag & 7) {
        case 0: q = GetVarint(q, p, &v); break;
        case 1: q += 8; break;
        case 5: q += 4; break;
        case 2: q = GetVarint(q, p, &v); if (q) q += v; break;
      }
      sum += tag + v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(size));
}
BENCHMARK(BM_VarintWriteAndWalk);

#ifdef HAVE_PROTOBUF
// The 20 values written with CodedOutputStream into buf and read back with CodedInputStream; *size is
// the encoded size.
u64 ProtobufWriteAndRead(std::vector<u8>& buf, u32 salt, size_t* out_size) {
  namespace io = google::protobuf::io;
  size_t size = 0;
  {
    io::ArrayOutputStream out(buf.data(), static_cast<int>(buf.size()));
    io::CodedOutputStream cos(&out);
    for (u32 i = 0; i < 8; ++i) {
      cos.WriteTag((1 + i) << 3);
      cos.WriteVarint32(salt + i);
    }
    for (u32 i = 0; i < 6; ++i) {
      u32 n = static_cast<u32>(std::strlen(kTexts[i]));
      cos.WriteTag(((10 + i) << 3) | 2);
      cos.WriteVarint32(n);
      cos.WriteRaw(kTexts[i], static_cast<int>(n));
    }
    for (u32 i = 0; i < 4; ++i) {
      f64 d = 1.5 * (salt + i);
      u64 bits;
      std::memcpy(&bits, &d, 8);
      cos.WriteTag(((20 + i) << 3) | 1);
      cos.WriteLittleEndian64(bits);
    }
    for (u32 i = 0; i < 2; ++i) {
      cos.WriteTag(((30 + i) << 3) | 5);
      cos.WriteLittleEndian32(0x4CCAE1C9);
    }
    size = static_cast<size_t>(cos.ByteCount());
  }
  io::CodedInputStream cis(buf.data(), static_cast<int>(size));
  u64 sum = 0;
  while (u32 tag = cis.ReadTag()) {
    u32 v32 = 0;
    u64 v64 = 0;
    switch (tag & 7) {
      case 0: cis.ReadVarint32(&v32); break;
      case 1: cis.ReadLittleEndian64(&v64); break;
      case 5: cis.ReadLittleEndian32(&v32); break;
      case 2: cis.ReadVarint32(&v32); cis.Skip(static_cast<int>(v32)); break;
    }
    sum += tag + v32 + v64;
  }
  *out_size = size;
  return sum;
}

void BM_ProtobufCodedStreamWriteAndRead(benchmark::State& state) {
  std::vector<u8> buf(1024);
  u32 salt = 0;
  size_t size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ProtobufWriteAndRead(buf, ++salt, &size));
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(size));
}
BENCHMARK(BM_ProtobufCodedStreamWriteAndRead);
#endif

void BM_ClientConstructDestroy(benchmark::State& state) {
  for (auto _ : state) {
    QornLibClient c;
    benchmark::DoNotOptimize(&c);
  }
}
BENCHMARK(BM_ClientConstructDestroy);

// The bounded walk over 64 MB of records: fields per second, and the same bytes scanned by memchr.
std::vector<u8>& BigBuffer() {
  static std::vector<u8> big = [] {
    QornLibClient c;
    SystemTime st = Date();
    WriteRecord(c, 1, st);
    std::vector<u8> fields(c.GetTxBuffer() + 8, c.GetTxWritePos());
    std::vector<u8> out;
    out.reserve(64u << 20);
    while (out.size() + fields.size() <= (64u << 20)) out.insert(out.end(), fields.begin(), fields.end());
    return out;
  }();
  return big;
}

void BM_Walk64MB(benchmark::State& state) {
  std::vector<u8>& big = BigBuffer();
  i64 fields = 0;
  for (auto _ : state) {
    const u8* p = big.data();
    const u8* end = p + big.size();
    i64 n = 0;
    while (p && p < end) {
      u32 id;
      const u8* data;
      i32 length;
      QornLibClient::NextField(&p, end, &id, &data, &length, nullptr);
      ++n;
    }
    fields = n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(big.size()));
  state.counters["fields/s"] = benchmark::Counter(static_cast<double>(fields) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Walk64MB)->Unit(benchmark::kMillisecond);

// The same walk through FieldIterator, the way production code walks: its inline path must keep pace
// with the bare NextField loop above.
void BM_FieldIteratorWalk64MB(benchmark::State& state) {
  std::vector<u8>& big = BigBuffer();
  i64 fields = 0;
  for (auto _ : state) {
    FieldIterator it(big.data(), big.data() + big.size());
    FieldView f;
    i64 n = 0;
    u64 sum = 0;
    while (it.Next(&f)) {
      sum += f.id + static_cast<u64>(f.length);
      ++n;
    }
    fields = n;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(big.size()));
  state.counters["fields/s"] = benchmark::Counter(static_cast<double>(fields) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FieldIteratorWalk64MB)->Unit(benchmark::kMillisecond);

void BM_Memchr64MB(benchmark::State& state) {
  std::vector<u8>& big = BigBuffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(big.data(), 0xFF, big.size()));
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(big.size()));
}
BENCHMARK(BM_Memchr64MB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return lw_bench::RunWithRatios(argc, argv, {
      {"BM_RecordWriteAndWalk", "BM_ProtobufCodedStreamWriteAndRead"},
      {"BM_RecordWriteAndWalk", "BM_VarintWriteAndWalk"},
      {"BM_RecordWriteAndWalk", "BM_MemcpyOfTheRecord"},
      {"BM_RecordWriteOnly", "BM_MemcpyOfTheRecord"},
      {"BM_Walk64MB", "BM_Memchr64MB"},
  });
}
