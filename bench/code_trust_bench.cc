// Checking the code signature of a 50 MB engine against hashing the same bytes with SHA-256 (the
// floor: the check is one digest pass plus one signature and chain verification). Ends with the ratio.
// Fair: one SHA-256 pass over the same bytes is the least any signature check of them must do.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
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

void BM_VerifyEngine_Ours(benchmark::State& state) {
  int fd = ::open(F().engine.c_str(), O_RDONLY | O_CLOEXEC);
  plat::CodeTrustPolicy policy{F().rootsPem, {}};
  for (auto _ : state) {
    plat::CodeCheck c = plat::CheckCodeSignature(fd, policy);
    plat::CodeSigner signer;
    if (c.result != plat::kTrustOk || !plat::ReadSignerCertificate(fd, &signer))
      state.SkipWithError("not verified");
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(kEngineSize));
}
BENCHMARK(BM_VerifyEngine_Ours)->Unit(benchmark::kMillisecond);

void BM_VerifyEngine_Ref(benchmark::State& state) {
  int fd = ::open(F().engine.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<u8> buf(1u << 20);
  unsigned char md[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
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
  ::close(fd);
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(kEngineSize));
}
BENCHMARK(BM_VerifyEngine_Ref)->Unit(benchmark::kMillisecond);

}  // namespace

// The check's own cost over the hash is one signature and chain verification: within 10% of the hash.
int main(int argc, char** argv) {
  return lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_VerifyEngine_Ours", "BM_VerifyEngine_Ref", "signature check of a 50 MB engine / SHA-256 of it", 1.1}});
}
