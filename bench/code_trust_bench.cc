// Checking the code signature of a 50 MB engine against hashing the same bytes with SHA-256 (the
// floor: the check is one digest pass plus one signature and chain verification, so its own cost over the
// hash should stay within 10%). Ends with the ratio.
// Fair: one SHA-256 pass over the same bytes is the least any signature check of them must do.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/headline.h"
#include "platform/crypto/cert_mint.h"
#include "platform/crypto/code_signer.h"
#include "platform/crypto/code_verifier.h"

namespace {

constexpr size_t kEngineSize = 50u << 20;

struct Fixture {
  std::string dir;
  std::string engine;
  std::string roots;
  std::string rootsPem;  // as the launcher keeps them after reading them once at start

  Fixture() {
    std::string templ = (std::filesystem::temp_directory_path() / "lw_bench_XXXXXX").string();
    dir = mkdtemp(templ.data()) ? templ : "/tmp";
    engine = dir + "/lumo.dll";
    roots = dir + "/root.pem";
    plat::CertProfile rootProfile;
    rootProfile.commonName = "Bench Root";
    rootProfile.isCa = true;
    plat::CertProfile leafProfile;
    leafProfile.commonName = "Tavelin Ltd";
    plat::MintedCert root, leaf;
    if (!plat::MintCertificate(rootProfile, nullptr, &root).ok() || !plat::MintCertificate(leafProfile, &root, &leaf).ok())
      std::abort();
    std::ofstream(roots) << root.certPem;
    rootsPem = root.certPem;
    std::mt19937_64 gen(5);
    std::vector<u64> words(kEngineSize / 8);
    for (u64& w : words) w = gen();
    std::ofstream(engine, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), kEngineSize);
    if (!plat::SignFile(engine, engine, plat::SigningIdentity{leaf.certPem, leaf.keyPem, ""}, {}).ok()) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// One signature check: the digest pass over the engine, the signature, the chain, and the signer read.
void CheckOnce(int fd, const plat::CodeTrustPolicy& policy) {
  plat::CodeCheck c = plat::CheckCodeSignature(fd, policy);
  plat::CodeSigner signer;
  if (c.result != plat::kTrustOk || !plat::ReadSignerCertificate(fd, &signer)) std::abort();
}

// One SHA-256 pass over the same bytes, read as the check reads them (64 KiB preads).
void HashOnce(int fd, std::vector<u8>& buf) {
  unsigned char md[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t off = 0; off < kEngineSize; off += buf.size()) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  benchmark::DoNotOptimize(md);
}

// The processor time of the calling thread, in nanoseconds (its own work and the system calls it makes).
double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <typename Fn>
double CpuNsOf(Fn fn) {
  double start = ThreadCpuNs();
  fn();
  return ThreadCpuNs() - start;
}

// Both sides timed in alternation, one call each per round, after one untimed call of each: both then
// read the engine from the page cache, and the library's first-use set-up is paid before timing. The
// ratio is the median of the rounds' ratios. Each call is timed by the processor time of this thread:
// both sides are one thread's work on bytes in memory, and a call takes a few hundred milliseconds, long
// enough for the wall clock to be skewed by whatever else the machine runs at the time.
void BM_VerifyEngine(benchmark::State& state) {
  int fd = ::open(F().engine.c_str(), O_RDONLY | O_CLOEXEC);
  plat::CodeTrustPolicy policy{F().rootsPem, {}};
  std::vector<u8> buf(64u << 10);
  auto ours = [&] { CheckOnce(fd, policy); };
  auto reference = [&] { HashOnce(fd, buf); };
  std::vector<double> a, b, r;
  for (auto _ : state) {
    ours();
    reference();
    for (int i = 0; i < 7; ++i) {
      a.push_back(CpuNsOf(ours));
      b.push_back(CpuNsOf(reference));
      r.push_back(a.back() / b.back());
    }
  }
  ::close(fd);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["x_sha256"] = median(r);
  lw_bench::Headline("signature check of a 50 MB engine / SHA-256 of it", lw_bench::FormatNs(median(a)),
                     lw_bench::FormatNs(median(b)), median(r), 1.1);
}
BENCHMARK(BM_VerifyEngine)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
