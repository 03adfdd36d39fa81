// QornLibRequestAddress: where a request goes (the default query-exchange pipe, a pipe of its own, or
// the transports' own words) and how long a transport waits for the reply. First member of the pipe
// request handle and of the "BUCK" request object.
//
// Thread safety: a plain value owned by one thread at a time.
#pragma once

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

struct QornLibRequestAddress {
  static constexpr u32 kDefaultPipe = 1u;  // send over the default query-exchange pipe
  static constexpr u32 kOwnPipe = 4u;      // send over the pipe named in pipeName
  static constexpr i32 kPipeNameSize = 66;

  i32 word0 = 0;  // the transports' words
  i32 word1 = -1;
  i32 words[5] = {};
  i32 timeoutMs = 0;
  uintptr_t exchangeTask = 0;  // handed to the query-exchange task
  u32 flags = 0;
  char pipeName[kPipeNameSize] = {};

  // Null or empty empties the name; a longer name keeps its first 65 characters.
  void SetPipeName(const char* name);
};

}  // namespace lw::records
