// Fuzzes the reads of another member's area: the record kept behind it and its request-header slots.
// fuzz-reaches: lw::exchange::RegisterAddressToken
// fuzz-reaches: lw::exchange::(anonymous namespace)::GetU32
#include "exchange/billboard/billboard_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing::MemberAreaOneInput(data, size);
  return 0;
}
