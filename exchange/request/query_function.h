// Registered query-exchange functions: a name and a routine without arguments. The process makes one
// at start, "jov.randomnumber.test"; where calls to registered functions are delivered is outside this
// library, so a call record is built and dropped.
//
// Thread safety: the built-in function and the lookup may be used from any thread.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

class QueryExchangeFunction {
 public:
  using Function = i32 (*)();

  QueryExchangeFunction() = default;
  QueryExchangeFunction(const char* name, Function function);
  virtual ~QueryExchangeFunction() = default;

  // Builds the "QEFC" call record {101 = 1, 110 name} for a non-empty name and drops it; returns 0.
  i32 CallByName(const char* name);
  // Constructs a record object in `storage` (at least sizeof(QornLibClient) bytes, suitably aligned;
  // the caller destroys it) and starts a "QEFN" definition record in it.
  static records::QornLibClient* StartDefinition(void* storage);

  std::string name;
  Function function = nullptr;
};

// The "QEFC" record of a call by name into `record` (nothing for an empty name).
void BuildCallRecord(const char* name, records::QornLibClient* record);

// The registered function with this exact name, or null. Only the built-in one is registered.
const QueryExchangeFunction* FindQueryExchangeFunction(const char* name);

}  // namespace lw::exchange
