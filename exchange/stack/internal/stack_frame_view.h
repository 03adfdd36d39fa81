// What the fingerprint and the context's function name read back from "STAC" records.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::exchange::internal {

struct StackFrameView {
  bool hasName = false;  // field 115
  std::string name;
  bool beyond = false;  // the number-typed field 118 is non-zero
  bool hasOffset = false;
  i32 offset = 0;  // field 116
};

// The embedded "STAC" records of the record at [record, record + length), in order (other embedded
// records and fields are passed over).
std::vector<StackFrameView> ReadStackFrames(const u8* record, i32 length);

}  // namespace lw::exchange::internal
