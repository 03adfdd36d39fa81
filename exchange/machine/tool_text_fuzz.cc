// Fuzzes the readers of the tools' texts (product, disk and adapter lists, the inventory) and of the
// VPD serial page with any bytes.
// fuzz-reaches: lw::exchange::internal::CleanValue
#include "exchange/testing/machine_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing_util::MachineTextsOneInput(data, size);
  return 0;
}
