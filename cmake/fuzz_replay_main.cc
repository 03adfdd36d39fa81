// Runs a fuzz entry without libFuzzer, in every build (the sanitizer tree included): once over each
// saved input (inputs that once broke a reader, seeds that reach the code the entry exists for), then,
// with --mutate-ms, over inputs mutated from them for that long, from a fixed seed so that a failure
// is repeated by the same command. Arguments are files or folders of files, and the options
//   --mutate-ms=N   length of the mutation pass (0: none)
//   --seed=N        the mutation pass's seed (default 1)
//   --max-len=N     longest mutated input (default 4096; longer saved inputs are replayed as they are)
// The mutated input being run is written to the file named by LW_FUZZ_LAST_INPUT when that is set,
// so that a crash leaves it behind.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

bool ReadFile(const std::filesystem::path& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// An empty input still comes with a valid pointer, as the fuzzer engine hands it over.
void Run(const Bytes& bytes) {
  static const uint8_t kEmpty[1] = {0};
  LLVMFuzzerTestOneInput(bytes.empty() ? kEmpty : bytes.data(), bytes.size());
}

// One random change of the kinds that find most reader faults: a flipped bit, a byte set to an edge
// value, bytes inserted, cut or repeated, a length cut short, a piece of another input spliced in.
void Mutate(Bytes* b, const std::vector<Bytes>& corpus, std::mt19937_64& rng, size_t max_len) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  static const uint8_t kEdges[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x10, 0x40};
  switch (rng() % 8) {
    case 0:
      if (!b->empty()) (*b)[pick(b->size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      if (!b->empty()) (*b)[pick(b->size())] = kEdges[rng() % sizeof kEdges];
      break;
    case 2: {
      const size_t at = pick(b->size() + 1);
      const size_t n = 1 + pick(8);
      for (size_t i = 0; i < n; ++i) b->insert(b->begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
      break;
    }
    case 3:
      if (!b->empty()) {
        const size_t at = pick(b->size());
        const size_t n = 1 + pick(std::min<size_t>(16, b->size() - at));
        b->erase(b->begin() + static_cast<long>(at), b->begin() + static_cast<long>(at + n));
      }
      break;
    case 4:
      b->resize(pick(b->size() + 1));
      break;
    case 5:
      if (!b->empty()) {
        const size_t from = pick(b->size());
        const size_t n = 1 + pick(std::min<size_t>(64, b->size() - from));
        const Bytes piece(b->begin() + static_cast<long>(from), b->begin() + static_cast<long>(from + n));
        b->insert(b->begin() + static_cast<long>(pick(b->size() + 1)), piece.begin(), piece.end());
      }
      break;
    case 6:
      if (b->size() >= 4) {  // a 32-bit word set to a large or small value (lengths, counts, offsets)
        const uint32_t v = (rng() % 2) ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 64);
        std::memcpy(b->data() + pick(b->size() - 3), &v, 4);
      }
      break;
    default:
      if (!corpus.empty()) {
        const Bytes& other = corpus[pick(corpus.size())];
        if (!other.empty()) {
          const size_t from = pick(other.size());
          const size_t n = 1 + pick(other.size() - from);
          b->insert(b->begin() + static_cast<long>(pick(b->size() + 1)), other.begin() + static_cast<long>(from),
                    other.begin() + static_cast<long>(from + n));
        }
      }
      break;
  }
  if (b->size() > max_len) b->resize(max_len);
}

}  // namespace

int main(int argc, char** argv) {
  long mutate_ms = 0;
  uint64_t seed = 1;
  size_t max_len = 4096;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--mutate-ms=", 0) == 0) {
      mutate_ms = std::strtol(arg.c_str() + 12, nullptr, 10);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
    } else if (arg.rfind("--max-len=", 0) == 0) {
      max_len = std::strtoull(arg.c_str() + 10, nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.push_back(arg);
    }
  }
  std::sort(files.begin(), files.end());  // the same order, so a seed means the same run
  std::vector<Bytes> corpus;
  for (const auto& f : files) {
    Bytes bytes;
    if (!ReadFile(f, &bytes)) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 1;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", f.c_str(), bytes.size());
    Run(bytes);
    corpus.push_back(std::move(bytes));
  }
  std::fprintf(stderr, "%zu inputs replayed\n", corpus.size());
  if (mutate_ms <= 0) {
    // An empty run proves nothing: a missing folder must not pass silently.
    if (corpus.empty()) {
      std::fprintf(stderr, "no inputs replayed\n");
      return 1;
    }
    return 0;
  }
  const char* last = std::getenv("LW_FUZZ_LAST_INPUT");
  std::mt19937_64 rng(seed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(mutate_ms);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    Bytes b = corpus.empty() ? Bytes() : corpus[rng() % corpus.size()];
    const int changes = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < changes; ++i) Mutate(&b, corpus, rng, max_len);
    if (last != nullptr) {
      std::ofstream(last, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    Run(b);
    ++runs;
  }
  std::fprintf(stderr, "%llu mutated inputs run (seed %llu)\n", static_cast<unsigned long long>(runs),
               static_cast<unsigned long long>(seed));
  return 0;
}
