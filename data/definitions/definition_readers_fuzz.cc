// libFuzzer target: the readers of definition replies, definition files, the attribute, presentation
// and TVCH texts, and "STEP" records (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::data::QornLibRelationship::ReadDMER
// fuzz-reaches: lw::records::ParseGlobalId
// fuzz-reaches: lw::records::ParseColour
// fuzz-reaches: lw::data::ParseGidCursor
#include <cstddef>
#include <cstdint>

#include "data/testing/definition_reader_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::data::testing::WalkDefinitionReaders(data, size);
  return 0;
}
