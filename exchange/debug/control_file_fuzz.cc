// Fuzzes the control file reader with any bytes.
// fuzz-reaches: lw::exchange::CrashPointList::Append
#include "exchange/debug/debug_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing_util::ControlFileOneInput(data, size);
  return 0;
}
