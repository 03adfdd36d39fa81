// libFuzzer target: the record cursor, named fields, record holders, rule lists and compound keys over
// arbitrary bytes (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::records::QornLibClientDecoder::GetName
// fuzz-reaches: lw::records::QornLibClientRecord::FindFirst
#include <cstdlib>
#include <cstring>
#include <memory>

#include "records/testing/named_reader_walk.h"

using namespace lw::foundation;
using namespace lw::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read one byte too far is outside the block.
  std::unique_ptr<u8[]> copy(new u8[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  if (!rectest::WalkNamedReaders(copy.get(), size)) std::abort();
  return 0;
}
