// MD5: our context against OpenSSL's on a short and a long input. Each benchmark of ours also reports
// "x_openssl", its time per digest divided by OpenSSL's on the same input (1.0 = as fast).
// Fair: OpenSSL's MD5 is the usual optimised implementation, on the same inputs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <vector>

#include "bench/bench_ratio.h"
#include "foundation/values/md5.h"

using namespace lw::foundation;

namespace {

std::vector<u8> Input(size_t n) {
  std::vector<u8> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<u8>(i * 131 + 7);
  return data;
}

void OpenSslDigest(const std::vector<u8>& data, u8 out[16]) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
}

void OurDigest(const std::vector<u8>& data, u8 out[16]) {
  MD5Context c;
  c.Update(data.data(), static_cast<u32>(data.size()));
  c.Finalize();
  c.GetDigest(out);
}

// Nanoseconds per digest of `data` by `fn`, measured over about 50 ms.
template <typename Fn>
double NsPerDigest(const std::vector<u8>& data, Fn fn) {
  u8 out[16];
  auto sixteen = [&] {
    for (int i = 0; i < 16; ++i) fn(data, out);
    benchmark::DoNotOptimize(out);
  };
  return lw_bench::NsPerCall(sixteen, std::chrono::milliseconds(50)) / 16;
}

void BM_Md5Ours(benchmark::State& state) {
  std::vector<u8> data = Input(static_cast<size_t>(state.range(0)));
  u8 out[16];
  for (auto _ : state) {
    OurDigest(data, out);
    benchmark::DoNotOptimize(out);
  }
  lw_bench::ReportRatio(state, "x_openssl", NsPerDigest(data, OurDigest), NsPerDigest(data, OpenSslDigest),
                        state.range(0) == 64 ? "MD5 of 64 B / OpenSSL" : "MD5 of 1 MiB / OpenSSL");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5OpenSsl(benchmark::State& state) {
  std::vector<u8> data = Input(static_cast<size_t>(state.range(0)));
  u8 out[16];
  for (auto _ : state) {
    OpenSslDigest(data, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Md5Ours)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Md5OpenSsl)->Arg(64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
