// libFuzzer target: arbitrary bytes as a block text file, a typed value holding a record, and a
// parameter text (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::records::(anonymous namespace)::Dictionary::Name
// fuzz-reaches: lw::records::(anonymous namespace)::PositionalIndex
#include <cstring>
#include <memory>

#include "records/testing/render_walk.h"

using namespace lw::foundation;
using namespace lw::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<u8[]> copy(new u8[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  rectest::ReadTextAllWays(copy.get(), size);
  return 0;
}
