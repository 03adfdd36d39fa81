// SHA-256: our hash against OpenSSL's on short and long inputs. Both sides reuse their hashing object
// (OpenSSL: one EVP_MD_CTX and one fetched digest, re-initialised per hash, as a caller hashing many
// messages would), and both digests are checked equal once. Each benchmark of ours also reports
// "x_openssl", its time divided by OpenSSL's on the same input, the two timed in alternation.
// BM_Sha256Ours runs the form our code chooses (the SHA extensions where the CPU has them, else scalar
// rounds over an AVX2 message schedule where it has AVX2 and BMI2, else portable code);
// BM_Sha256OursPortable forces the portable form, against the same OpenSSL (which uses the best
// instructions the CPU has). Headlines: the chosen form at most 1.1x OpenSSL at 64 B and 1 MiB; the
// portable form is for information where the CPU has a faster form (plain C cannot keep up with hardware
// rounds, nor with a schedule made in vector registers beside the rounds), and at most 1.1x where it has
// not.
// Fair: OpenSSL's SHA-256 hashes the same inputs with its context reused, as a caller hashing many messages would.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "foundation/encoding/sha256.h"
#include "foundation/encoding/sha256_blocks.h"
#include "foundation/testing/foundation_test_access.h"

using namespace lw::foundation;

namespace {

std::vector<u8> Input(size_t n) {
  std::vector<u8> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<u8>(i * 131 + 7);
  return data;
}

// One reused context and digest method: the cheapest ordinary way to hash many messages with OpenSSL.
class OpenSslSha256 {
 public:
  OpenSslSha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || ctx_ == nullptr) std::abort();
  }
  ~OpenSslSha256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  OpenSslSha256(const OpenSslSha256&) = delete;
  OpenSslSha256& operator=(const OpenSslSha256&) = delete;

  void Digest(const std::vector<u8>& data, u8 out[32]) {
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, data.data(), data.size());
    EVP_DigestFinal_ex(ctx_, out, &len);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

std::string SizeText(i64 n) { return n >= (1 << 20) ? std::to_string(n >> 20) + " MiB" : std::to_string(n) + " B"; }

void MeasureOurs(benchmark::State& state, const char* form, double target) {
  std::vector<u8> data = Input(static_cast<size_t>(state.range(0)));
  HMAC_SHA256 h;
  OpenSslSha256 openssl;
  u8 out[32], ref_out[32];
  auto ours_once = [&] {
    h.Init();
    h.Update(data.data(), static_cast<u32>(data.size()));
    h.FinalRaw(out);
    benchmark::DoNotOptimize(out);
  };
  ours_once();
  openssl.Digest(data, ref_out);
  if (std::memcmp(out, ref_out, sizeof out) != 0) return state.SkipWithError("digests differ from OpenSSL's");
  for (auto _ : state) ours_once();
  const int batch = state.range(0) < 4096 ? 64 : 1;
  lw_bench::AlternatingResult r = lw_bench::NsAlternating(
      ours_once,
      [&] {
        openssl.Digest(data, ref_out);
        benchmark::DoNotOptimize(ref_out);
      },
      std::chrono::milliseconds(20), batch);
  state.counters["x_openssl"] = r.ratio;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  lw_bench::Headline(std::string("SHA-256 ") + form + ", " + SizeText(state.range(0)) + " vs OpenSSL (reused ctx)",
                     lw_bench::FormatNs(r.ours_ns), lw_bench::FormatNs(r.reference_ns), r.ratio, target);
}

// The name of the form our code chooses on this CPU.
const char* ChosenForm() {
  if (Sha256ShaExtensionsAvailable()) return "SHA extensions";
  if (Sha256VectorScheduleAvailable()) return "AVX2 schedule (no SHA extensions)";
  return "portable (no SHA extensions)";
}

void BM_Sha256Ours(benchmark::State& state) {
  lw::foundation::testing::ForceSha256Blocks(nullptr);
  MeasureOurs(state, ChosenForm(), 1.1);
}

// The portable form has no target of its own where the CPU has a faster form; its line says what a CPU
// with neither would see (plain C against OpenSSL's plainest assembler, there about 1.1x).
void BM_Sha256OursPortable(benchmark::State& state) {
  lw::foundation::testing::ForceSha256Blocks(Sha256BlocksPortable);
  bool faster_form = Sha256ShaExtensionsAvailable() || Sha256VectorScheduleAvailable();
  MeasureOurs(state, "portable", faster_form ? lw_bench::kNoTarget : 1.1);
  lw::foundation::testing::ForceSha256Blocks(nullptr);
}

void BM_Sha256OpenSsl(benchmark::State& state) {
  std::vector<u8> data = Input(static_cast<size_t>(state.range(0)));
  OpenSslSha256 openssl;
  u8 out[32];
  for (auto _ : state) {
    openssl.Digest(data, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Sha256Ours)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Sha256OursPortable)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
