// SHA-256: our transform against OpenSSL's on short and long inputs. Each benchmark of ours also reports
// "x_openssl", its time per byte divided by OpenSSL's on the same input (about 1 for plain C code against
// plain C, several times more against the SHA extensions).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <vector>

#include "bench/bench_ratio.h"
#include "foundation/encoding/sha256.h"

using namespace lw::foundation;

namespace {

std::vector<u8> Input(size_t n) {
  std::vector<u8> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<u8>(i * 131 + 7);
  return data;
}

void OpenSslDigest(const std::vector<u8>& data, u8 out[32]) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
}

// Nanoseconds per OpenSSL digest of `data`, measured over about 50 ms.
double OpenSslNsPerDigest(const std::vector<u8>& data) {
  u8 out[32];
  auto sixteen = [&] {
    for (int i = 0; i < 16; ++i) OpenSslDigest(data, out);
    benchmark::DoNotOptimize(out);
  };
  return lw_bench::NsPerCall(sixteen, std::chrono::milliseconds(50)) / 16;
}

void BM_Sha256Ours(benchmark::State& state) {
  std::vector<u8> data = Input(static_cast<size_t>(state.range(0)));
  HMAC_SHA256 h;
  u8 out[32];
  auto start = std::chrono::steady_clock::now();
  i64 n = 0;
  for (auto _ : state) {
    h.Init();
    h.Update(data.data(), static_cast<u32>(data.size()));
    h.FinalRaw(out);
    benchmark::DoNotOptimize(out);
    ++n;
  }
  double ours = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
  state.counters["x_openssl"] = ours / OpenSslNsPerDigest(data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256OpenSsl(benchmark::State& state) {
  std::vector<u8> data = Input(static_cast<size_t>(state.range(0)));
  u8 out[32];
  for (auto _ : state) {
    OpenSslDigest(data, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Sha256Ours)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
