// libFuzzer target: the host reply reader over arbitrary server bytes (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::transport::(anonymous namespace)::ReadBody
#include <cstdlib>

#include "transport/testing/host_reply_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;  // one socket buffer's worth
  if (!lw::transport::testing::WalkHostReply(data, size)) std::abort();
  return 0;
}
