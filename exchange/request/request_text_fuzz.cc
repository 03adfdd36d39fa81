// Fuzzes the request-text reader with any bytes as a request file.
// fuzz-reaches: lw::exchange::(anonymous namespace)::EmbedOpen
// fuzz-reaches: lw::exchange::(anonymous namespace)::AddText
#include "exchange/testing/request_text_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::exchange::testing_util::RequestTextOneInput(data, size);
  return 0;
}
