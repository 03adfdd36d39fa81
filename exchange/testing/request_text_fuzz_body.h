// The body of the request-text fuzz program, shared with its bounded mutation test: any bytes as a
// request file are read within bounds into well-formed records, one request after another.
#pragma once

#include <cstdio>

#include "exchange/request/request_text.h"
#include "platform/types.h"
#include "records/client/qorn_lib_client.h"
#include "records/tools/record_checks.h"

namespace lw::exchange::testing_util {

inline void RequestTextOneInput(const u8* data, size_t size) {
  if (size == 0) return;
  FILE* stream = ::fmemopen(const_cast<u8*>(data), size, "r");
  if (stream == nullptr) return;
  // Every call ends at a separator or the end, so there are never more calls than bytes.
  for (size_t calls = 0; calls <= size && !std::feof(stream); ++calls) {
    records::QornLibClient request;
    request.StartRecord("QEFN");
    const i32 result = LoadRequestText(&request, stream);
    if ((result == 1) != (request.GetTxLength() > 8) || !IsValidRecord(request)) __builtin_trap();
  }
  std::fclose(stream);
}

}  // namespace lw::exchange::testing_util
