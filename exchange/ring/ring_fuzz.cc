// Fuzzes every ring operation over ring images of any bytes.
// fuzz-reaches: lw::exchange::Ring::CopyOut
#include "exchange/ring/ring_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing::RingImageOneInput(data, size);
  return 0;
}
