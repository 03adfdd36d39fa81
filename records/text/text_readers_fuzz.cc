// libFuzzer target: arbitrary bytes as a block text file, a typed value holding a record, and a
// parameter text (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: text_readers.cc: const std::string* name = useDictionary ? dict.Name(number) : nullptr;
// fuzz-reaches: text_readers.cc: parameters[index].SetText(value.data(), static_cast<u32>(value.size()));
#include <cstring>
#include <memory>

#include "records/testing/render_walk.h"

using namespace lw::foundation;
using namespace lw::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<u8[]> copy(new u8[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  rectest::ReadTextAllWays(copy.get(), size);
  return 0;
}
