// libFuzzer target: arbitrary bytes rendered every way (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::records::(anonymous namespace)::XmlRenderer::Field
#include <cstring>
#include <memory>

#include "records/testing/render_walk.h"

using namespace lw::foundation;
using namespace lw::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read one byte too far is outside the block.
  std::unique_ptr<u8[]> copy(new u8[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  rectest::RenderXmlAllWays(copy.get(), size);
  return 0;
}
