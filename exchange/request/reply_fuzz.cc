// Fuzzes the handling of replies from other processes: parts, reply blocks and field lookups.
// fuzz-reaches: lw::exchange::PartAssembly::Covered
#include "exchange/request/reply_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing::ReplyOneInput(data, size);
  return 0;
}
