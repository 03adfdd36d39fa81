// Fuzzes the member-ring walks of the billboard and the environment records over ring images (a header
// and 4096 data bytes).
// fuzz-max-len: 4160
// fuzz-reaches: lw::exchange::RecordNumber
#include "exchange/billboard/billboard_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing::MemberRingOneInput(data, size);
  return 0;
}
