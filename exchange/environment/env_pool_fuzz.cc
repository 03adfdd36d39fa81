// Fuzzes slot lookups, stores and name lists over pool images of any bytes.
// fuzz-reaches: lw::exchange::internal::FindSlotIn
// fuzz-reaches: lw::exchange::(anonymous namespace)::ReadNameList
#include "exchange/environment/environment_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing::EnvPoolOneInput(data, size);
  return 0;
}
