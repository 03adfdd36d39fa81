// libFuzzer target: connection specs (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::transport::HostSpec::ReadHostPart
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "transport/host_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy supplies the closing NUL that Parse relies on; parsing ends at the first zero byte in
  // the input.
  std::string text(reinterpret_cast<const char*>(data), size);
  lw::transport::HostSpec spec;
  spec.Parse(text.c_str());
  for (lw::transport::HostSpec* n = &spec; n; n = n->next()) {
    // The name must end within its 132-byte buffer, however long the input's host part was.
    if (std::strlen(n->hostName()) >= lw::transport::HostSpec::kNameSize) std::abort();
    if (std::strlen(spec.groupName()) >= lw::transport::HostSpec::kNameSize) std::abort();
  }
  lw::transport::HostSpec moved;
  moved.MoveFrom(&spec);
  return 0;
}
