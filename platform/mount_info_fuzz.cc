// The mount table is a file whose path is a setting; its mount points come from whoever mounted.
// fuzz-reaches: plat::(anonymous namespace)::DecodeOctal
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/drive_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = plat::ParseMountInfo(std::string_view(reinterpret_cast<const char*>(data), size), 64);
  if (entries.size() > 64) __builtin_trap();
  for (const auto& e : entries) {
    if (e.mount_point.empty() || e.mount_point[0] != '/') __builtin_trap();
  }
  return 0;
}
