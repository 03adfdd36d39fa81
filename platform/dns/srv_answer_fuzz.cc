// The SRV answer reader takes bytes from whatever DNS server the machine uses.
// fuzz-reaches: plat::(anonymous namespace)::ReadSrvData
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/dns/srv_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<plat::SrvRecord> records;
  plat::ParseSrvAnswer(data, size, &records);
  return 0;
}
