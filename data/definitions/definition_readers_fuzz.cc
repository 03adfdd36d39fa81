// libFuzzer target: the readers of definition replies, definition files, the attribute, presentation
// and TVCH texts, and "STEP" records (built with -DLW_FUZZ=ON and clang).
// fuzz-reaches: lw::data::QornLibTableDef::ParseReply
// fuzz-reaches: lw::data::QornLibTableDef::LoadDefinitionStream
// fuzz-reaches: lw::records::QornLibColumnDef::ParseAttributes
// fuzz-reaches: lw::records::PresentationInfo::ParseText
// fuzz-reaches: lw::data::QornLibTVCH::ReadTVCH
// fuzz-reaches: lw::data::QornLibQueryStep::Read
// fuzz-reaches: lw::records::QornLibColumnDef::ReadFields
// fuzz-reaches: lw::data::QornLibQueryStep::ParseText
#include <cstddef>
#include <cstdint>

#include "data/testing/definition_reader_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lw::data::testing::WalkDefinitionReaders(data, size);
  return 0;
}
