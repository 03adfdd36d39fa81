// Fuzzes the serving step over request envelopes from other processes: the look at the ring with load
// shedding, the inlining of a named request side file, and the reply posted back in parts (above
// 16 KiB, so inputs need room).
// fuzz-max-len: 65536
// fuzz-reaches: lw::exchange::LookAtNext
// fuzz-reaches: lw::exchange::PartAssembly::Covered
#include "exchange/server/serving_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing::ServingOneInput(data, size);
  return 0;
}
