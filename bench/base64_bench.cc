// Base64 against OpenSSL's block encoder and decoder; ends with the ratio ours / OpenSSL per size.
// Fair: OpenSSL's EVP block coder is the usual optimised base64, on the same inputs with buffers reused on both sides.
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "foundation/encoding/base64.h"

using namespace lw::foundation;

namespace {

// The generator's seed is fixed, so every call with the same n returns the same bytes; that is
// what gives the separately run Ours and Ref benchmarks identical input.
std::vector<u8> RandomBytes(size_t n) {
  std::mt19937 gen(7);
  std::vector<u8> v(n);
  for (u8& b : v) b = static_cast<u8>(gen());
  return v;
}

void BM_Encode_Ours(benchmark::State& state) {
  auto data = RandomBytes(static_cast<size_t>(state.range(0)));
  std::vector<char> out(Base64::EncodedLength(data.size()) + 1);
  for (auto _ : state) benchmark::DoNotOptimize(Base64::Encode(0, data.data(), data.size(), out.data()));
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * state.range(0));
}
// Finalize pairs runs by full name, size included, so a size registered here but not for
// BM_Encode_Ref gets no ratio line.
BENCHMARK(BM_Encode_Ours)->Arg(48)->Arg(4096)->Arg(1 << 20);

void BM_Encode_Ref(benchmark::State& state) {
  auto data = RandomBytes(static_cast<size_t>(state.range(0)));
  // EVP_EncodeBlock writes a NUL after the text, hence the extra byte: 48 input bytes give 64
  // characters and fill 65.
  std::vector<u8> out(Base64::EncodedLength(data.size()) + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size())));
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Encode_Ref)->Arg(48)->Arg(4096)->Arg(1 << 20);

void BM_Decode_Ours(benchmark::State& state) {
  auto data = RandomBytes(static_cast<size_t>(state.range(0)));
  std::string text = Base64::Encode(0, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  std::vector<u8> out(Base64::DecodedCapacity(text.size()));
  // No text length is passed, so finding the terminating NUL is part of the timed call;
  // EVP_DecodeBlock below is told the length.
  for (auto _ : state) benchmark::DoNotOptimize(Base64::Decode(0, text.c_str(), out.data(), out.size()));
  // Decoding counts the characters read, not the bytes produced, so its throughput is not directly
  // comparable with the encoders', which count raw bytes.
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(text.size()));
}
BENCHMARK(BM_Decode_Ours)->Arg(48)->Arg(4096)->Arg(1 << 20);

void BM_Decode_Ref(benchmark::State& state) {
  auto data = RandomBytes(static_cast<size_t>(state.range(0)));
  std::string text = Base64::Encode(0, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  std::vector<u8> out(Base64::DecodedCapacity(text.size()));
  for (auto _ : state) {
    // Each four characters yield three bytes, with padding decoded as zeros: 4096 bytes encode to
    // 5464 characters, which decode to 4098 bytes, and out must have room for them.
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const u8*>(text.data()),
                                             static_cast<int>(text.size())));
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(text.size()));
}
BENCHMARK(BM_Decode_Ref)->Arg(48)->Arg(4096)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  // All three sizes get a ratio line, but only these become headlines. The suffix 1048576 is the 1
  // << 20 argument as the table prints it, so changing that argument means changing these names
  // too.
  return lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_Encode_Ours/1048576", "BM_Encode_Ref/1048576", "Base64 encode 1 MiB / OpenSSL", lw_bench::kNoTarget},
       {"BM_Decode_Ours/1048576", "BM_Decode_Ref/1048576", "Base64 decode 1 MiB / OpenSSL", lw_bench::kNoTarget}});
}
