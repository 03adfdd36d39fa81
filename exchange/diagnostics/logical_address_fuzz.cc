// Fuzzes the module-header reader of the logical address: any bytes as a module's first page, with an
// address and load bias taken from the input, must be read within the bytes given and give a segment
// whose offset lies inside it.
// fuzz-reaches: lw::exchange::(anonymous namespace)::SegmentHolds
#include <cstring>

#include "exchange/diagnostics/logical_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  uintptr_t bias = 0;
  uintptr_t address = 0;
  std::memcpy(&bias, data, 8);
  std::memcpy(&address, data + 8, 8);
  data += 16;
  size -= 16;
  // A copy of exactly the given length, so that any read past it is seen by the sanitizer.
  auto* image = new uint8_t[size ? size : 1];
  if (size) std::memcpy(image, data, size);
  u32 section = 0;
  uintptr_t offset = 0;
  if (lw::exchange::internal::FindLoadSegment(image, size, bias, address, &section, &offset)) {
    if (section == 0 || offset > address - bias) __builtin_trap();
  }
  delete[] image;
  return 0;
}
