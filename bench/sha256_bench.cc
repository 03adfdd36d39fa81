// SHA-256: our hash against OpenSSL's on short and long inputs. Each benchmark of ours also reports
// "x_openssl", its time per byte divided by OpenSSL's on the same input. BM_Sha256Ours runs the form our
// code chooses (the SHA extensions where the CPU has them); BM_Sha256OursPortable forces the portable
// form, against the same OpenSSL (which uses the extensions where it can). Headlines: the chosen form at
// most 1.1x OpenSSL at 64 B and 1 MiB; the portable form is reported beside it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "foundation/encoding/sha256.h"
#include "foundation/encoding/sha256_blocks.h"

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

std::string SizeText(i64 n) { return n >= (1 << 20) ? std::to_string(n >> 20) + " MiB" : std::to_string(n) + " B"; }

void MeasureOurs(benchmark::State& state, const char* form, double target) {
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
  double reference = OpenSslNsPerDigest(data);
  state.counters["x_openssl"] = ours / reference;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  lw_bench::Headline(std::string("SHA-256 ") + form + ", " + SizeText(state.range(0)) + " vs OpenSSL",
                     lw_bench::FormatNs(ours), lw_bench::FormatNs(reference), ours / reference, target);
}

void BM_Sha256Ours(benchmark::State& state) {
  ForceSha256BlocksForTesting(nullptr);
  MeasureOurs(state, Sha256ShaExtensionsAvailable() ? "SHA extensions" : "portable (no SHA extensions)", 1.1);
}

// The portable form has no target of its own against hardware rounds; its line says what a CPU without
// the extensions would see (plain C against OpenSSL's assembler, there about 1.1x).
void BM_Sha256OursPortable(benchmark::State& state) {
  ForceSha256BlocksForTesting(Sha256BlocksPortable);
  MeasureOurs(state, "portable", Sha256ShaExtensionsAvailable() ? 10.0 : 1.1);
  ForceSha256BlocksForTesting(nullptr);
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
BENCHMARK(BM_Sha256OursPortable)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
