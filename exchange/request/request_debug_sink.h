// What request descriptors need of the process's debug object: its trace level and text trace, and the
// list of live descriptors that diagnostics walk. The debug object lives above the request library, so
// descriptors reach it only through this interface.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

class QueryExchangeRequestDesc;

class RequestDebugSink {
 public:
  virtual ~RequestDebugSink() = default;
  // The debug object's trace level (the descriptors' flow rings record at or below it).
  virtual i32 DebugLevel() const = 0;
  // One line of the debug object's trace, tagged with a code (a flow point).
  virtual void LogText(i64 code, const char* text) = 0;
  // Descriptors register while they live; the debug object never owns them.
  virtual void AddDescriptor(QueryExchangeRequestDesc* desc) = 0;
  virtual void RemoveDescriptor(QueryExchangeRequestDesc* desc) = 0;
};

}  // namespace lw::exchange
