// Fuzzes the debug request dispatch (every built-in and the reply post) with any request bytes.
// fuzz-reaches: lw::exchange::CrashPointList::ApplyRemote
// fuzz-reaches: lw::exchange::StartDescribeReply
#include "exchange/debug/debug_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing_util::RequestDispatchOneInput(data, size);
  return 0;
}
