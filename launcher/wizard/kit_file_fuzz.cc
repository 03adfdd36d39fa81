// Kit files come from removable media anyone can insert.
// fuzz-reaches: lw::launcher::(anonymous namespace)::OnDrive
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/wizard/kit_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::launcher::KitFile k =
      lw::launcher::ParseKitFile(std::string_view(reinterpret_cast<const char*>(data), size), "/media/kit");
  // Paths the kit names stay below the drive root's text.
  if (!k.key_path.empty() && k.key_path.rfind("/media/kit/", 0) != 0) __builtin_trap();
  if (!k.kit_path.empty() && k.kit_path.rfind("/media/kit/", 0) != 0) __builtin_trap();
  return 0;
}
