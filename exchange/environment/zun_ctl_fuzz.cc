// Fuzzes the control file's environment count reader over any text.
// fuzz-reaches: lw::exchange::(anonymous namespace)::CountBehindKey
#include "exchange/environment/environment_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing::ZunCtlOneInput(data, size);
  return 0;
}
