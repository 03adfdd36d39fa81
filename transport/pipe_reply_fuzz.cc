// libFuzzer target: the pipe reply reader over arbitrary server bytes (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::transport::internal::ClampReplyCap
#include <cstdlib>
#include <cstring>
#include <memory>

#include "transport/testing/pipe_input_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read one byte too far is outside the block.
  std::unique_ptr<u8[]> copy(new u8[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  if (!lw::transport::testing::WalkPipeReply(copy.get(), size)) std::abort();
  return 0;
}
