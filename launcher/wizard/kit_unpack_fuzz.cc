// Kits come from the network and from USB sticks: whatever the archive holds, nothing is written outside
// the install folder and nothing below it is a link.
// fuzz-reaches: plat::WriteAll
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/wizard/kit_unpack.h"

namespace {

namespace fs = std::filesystem;

struct FuzzRoot {
  fs::path root;
  FuzzRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/lw_kitfuzz_XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) abort();
    root = templ;
  }
  ~FuzzRoot() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzRoot dirs;
  const fs::path kit = dirs.root / "kit.zip";
  const fs::path install = dirs.root / "pos";
  std::error_code ec;
  fs::remove_all(install, ec);
  fs::create_directory(install);
  {
    std::ofstream out(kit, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  lw::launcher::KitUnpackHooks hooks;
  hooks.free_bytes = [] { return uint64_t{64} << 20; };  // keeps each run's writes small
  lw::launcher::UnpackKit(kit.string(), install.string(), hooks);
  for (const auto& entry : fs::directory_iterator(dirs.root)) {
    if (entry.path() != kit && entry.path() != install) __builtin_trap();
  }
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    if (entry.is_symlink()) __builtin_trap();
  }
  return 0;
}
