// URLs come from the wizard page, from servers' lists and from redirect locations.
// fuzz-reaches: plat::(anonymous namespace)::ReadPort
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  plat::ParsedUrl u = plat::ParseUrl(text);
  // A port is either absent (0) or a real one, and a parsed URL always has an absolute object path.
  if (u.port > 65535) __builtin_trap();
  if (u.path.empty() || u.path[0] != '/') __builtin_trap();
  if (u.port != 0 && u.service == plat::UrlService::kOther) __builtin_trap();
  if (u.port != 0) {
    // What we would hand libcurl parses back to the same place.
    plat::ParsedUrl again = plat::ParseUrl(plat::UrlText(u.service, u.host, u.port, u.path));
    if (u.host.find_first_of("/?#@") == std::string::npos && (again.host != u.host || again.port != u.port))
      __builtin_trap();
  }
  return 0;
}
