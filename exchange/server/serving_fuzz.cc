// Fuzzes the serving step over request envelopes from other processes: the look at the ring with load
// shedding, the inlining of a named request side file, and the reply posted back in parts (above
// 16 KiB, so inputs need room). The spool folder is fixed, so that saved inputs can name its request
// file: /tmp/lw_serving_fuzz/spool/QETfr_1_1_1.reqdata (a folder of another user there is refused, and
// the side file is then never inlined). The reach mark names the line that only an inlined side file
// gets to: the function around it runs for every envelope, inlined or refused.
// fuzz-max-len: 65536
// fuzz-reaches: lw::exchange::ShedTake
// fuzz-reaches: serving_step.cc: *ring_len = length;
// fuzz-reaches: lw::exchange::PartAssembly::Covered
#include "exchange/server/serving_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool fixed = [] {
    lw::exchange::testing::FuzzSpoolBase() = "/tmp/lw_serving_fuzz";
    return true;
  }();
  (void)fixed;
  lw::exchange::testing::ServingOneInput(data, size);
  return 0;
}
