// Fuzzes the mall's placement checks and the reads of its rings over damaged header words.
// fuzz-reaches: lw::exchange::(anonymous namespace)::InitRingHeader
#include "exchange/mall/mall_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing::MallImageOneInput(data, size);
  return 0;
}
