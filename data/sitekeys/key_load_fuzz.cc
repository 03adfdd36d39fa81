// libFuzzer target: a key file of arbitrary bytes through QornLibKey::Load. Built with -DLW_FUZZ=ON and
// clang; the saved inputs are replayed in every build.
// fuzz-reaches: lw::data::(anonymous namespace)::SameNameIgnoringCase
#include <cstdlib>

#include "data/journal/memfd_path.h"
#include "data/sitekeys/qorn_lib_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::data::fuzz_support::MemoryFile file(data, size);
  if (!file.ok()) return 0;
  lw::data::QornLibKey key;
  const i32 valid = key.Load(file.path().c_str());
  if (valid && (key.MaterialLength < 10 || static_cast<size_t>(key.MaterialLength) > size)) std::abort();
  key.GetNumber(124);
  key.GetNumber(111);
  return 0;
}
