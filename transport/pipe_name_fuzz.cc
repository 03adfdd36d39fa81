// libFuzzer target: the pipe name mapping over arbitrary names (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::transport::(anonymous namespace)::EscapedFileName
// fuzz-reaches: lw::transport::(anonymous namespace)::SocketPathInFolder
#include <cstdlib>
#include <cstring>
#include <memory>

#include "transport/testing/pipe_input_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<u8[]> copy(new u8[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  if (!lw::transport::testing::WalkPipeName(copy.get(), size)) std::abort();
  return 0;
}
