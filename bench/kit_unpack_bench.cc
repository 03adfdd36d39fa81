// Unpacking a 256 MiB kit of 10,000 deflated entries in 100 folders: UnpackKit (name checks, folders
// opened without following links, a temporary file renamed into place, modes) beside a bare extraction
// loop over the same zip library writing the same files. Target: ours at most 1.2 times the reference.
// Fair: the bare loop uses the same zip library to write the same files, without our checks.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "launcher/wizard/kit_unpack.h"

namespace {

namespace fs = std::filesystem;

// Builds one zip archive in a temporary folder and times two ways of unpacking it into an emptied
// output folder. Both benchmarks share the archive, which is made on first use and removed at
// process exit. Emptying the output is kept out of the timing, so each iteration measures only
// extraction into new files. The main function then pairs the two results by their registered
// names.
constexpr int kEntries = 10000;
constexpr size_t kTotal = 256u << 20;

struct Kit {
  fs::path dir;
  std::string zip;
  Kit() {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the template must be a writable string.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/lw_kitbench_XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    zip = (dir / "kit.zip").string();
    // The fixed seed gives the same sizes and contents in every run, which keeps results
    // comparable.
    std::mt19937 rng(7);
    static const char* kWords[] = {"lane ", "store ", "price ", "1234 ", "menu\n", "tax=0.2 ", "item ", "\x01\x02 "};
    zipFile zf = zipOpen64(zip.c_str(), APPEND_STATUS_CREATE);
    if (zf == nullptr) std::abort();
    const size_t average = kTotal / kEntries;
    for (int i = 0; i < kEntries; ++i) {
      // With an average of 26,843 this gives 6,710 to 46,973 bytes, so the total lands near 256
      // MiB but not exactly on it.
      size_t size = average / 4 + rng() % (average * 3 / 2);  // mixed sizes around the average
      std::string data;
      data.reserve(size + 16);
      while (data.size() < size) {
        data += kWords[rng() % 8];
        // About one word in four is followed by a random byte, so the data does not deflate to
        // almost nothing.
        if (rng() % 4 == 0) data += static_cast<char>(rng());
      }
      data.resize(size);
      // Entry 1234 becomes d34/f1234: consecutive entries go to different folders, 100 files in
      // each.
      std::string name = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
      zip_fileinfo info{};
      // The Unix mode sits in the upper 16 bits; the 3 in the high byte of the version argument
      // below marks the attributes as Unix ones.
      info.external_fa = static_cast<uLong>(S_IFREG | 0644) << 16;
      if (zipOpenNewFileInZip4_64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                  (3 << 8) | 20, 0, 0) != ZIP_OK ||
          zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())) != ZIP_OK ||
          zipCloseFileInZip(zf) != ZIP_OK) {
        std::abort();
      }
    }
    if (zipClose(zf, nullptr) != ZIP_OK) std::abort();
  }
  ~Kit() { fs::remove_all(dir); }
  fs::path FreshOut() const {
    fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directory(out);
    return out;
  }
};

const Kit& TheKit() {
  static Kit kit;
  return kit;
}

void BM_Unpack_Ours(benchmark::State& state) {
  const Kit& kit = TheKit();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path out = kit.FreshOut();
    state.ResumeTiming();
    lw::launcher::KitUnpackHooks hooks;
    if (lw::launcher::UnpackKit(kit.zip, out.string(), hooks) != kEntries + 0) state.SkipWithError("count");
  }
}

// The bare loop: no checks beyond what a plain extraction needs.
void BM_Unpack_Ref(benchmark::State& state) {
  const Kit& kit = TheKit();
  // Larger than the biggest entry, so one read can take a whole file.
  std::vector<char> piece(64 * 1024);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path out = kit.FreshOut();
    state.ResumeTiming();
    unzFile zf = unzOpen64(kit.zip.c_str());
    for (int st = unzGoToFirstFile(zf); st == UNZ_OK; st = unzGoToNextFile(zf)) {
      char name[512];
      unz_file_info64 info;
      unzGetCurrentFileInfo64(zf, &info, name, sizeof name, nullptr, 0, nullptr, 0);
      // Only the first entry of a folder creates it; for later ones mkdir fails because it exists,
      // and the result is ignored.
      std::string path = out.string() + "/" + name;
      (void)mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
      unzOpenCurrentFile(zf);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int n;
      while ((n = unzReadCurrentFile(zf, piece.data(), static_cast<unsigned>(piece.size()))) > 0) {
        if (write(fd, piece.data(), static_cast<size_t>(n)) != n) std::abort();
      }
      close(fd);
      unzCloseCurrentFile(zf);
    }
    unzClose(zf);
  }
}

// MinTime becomes part of the registered name as /min_time:2.000, so a change here must be
// repeated in main.
BENCHMARK(BM_Unpack_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Unpack_Ref)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return lw_bench::RunWithOursRefRatios(argc, argv,
                                        {{"BM_Unpack_Ours/min_time:2.000", "BM_Unpack_Ref/min_time:2.000",
                                          "kit unpack of 256 MiB / bare zip extraction", 1.2}});
}
