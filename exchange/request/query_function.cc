#include "exchange/request/query_function.h"

#include <new>

#include "foundation/system/rsplatform.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

// Two 15-bit draws, as the C library's rand() gave them on the platform the value was designed for:
// the result keeps its historic range (31 bits). Not for keys or codes.
i32 RandomNumberTest() {
  const u32 a = foundation::RSPlatform::FastRandom32() & 0x7FFF;
  const u32 b = foundation::RSPlatform::FastRandom32() & 0x7FFF;
  return static_cast<i32>((a << 16) ^ b);
}

const QueryExchangeFunction g_random_number_test("jov.randomnumber.test", &RandomNumberTest);

}  // namespace

QueryExchangeFunction::QueryExchangeFunction(const char* n, Function f) : name(n != nullptr ? n : ""), function(f) {}

void BuildCallRecord(const char* name, records::QornLibClient* record) {
  if (name == nullptr || name[0] == '\0' || record == nullptr) return;
  record->StartRecord("QEFC");
  record->AddLong(101, 1);
  record->AddCString(110, name);
}

i32 QueryExchangeFunction::CallByName(const char* callName) {
  records::QornLibClient call;
  BuildCallRecord(callName, &call);
  return 0;
}

records::QornLibClient* QueryExchangeFunction::StartDefinition(void* storage) {
  auto* record = new (storage) records::QornLibClient;
  record->StartRecord("QEFN");
  return record;
}

const QueryExchangeFunction* FindQueryExchangeFunction(const char* name) {
  if (name != nullptr && g_random_number_test.name == name) return &g_random_number_test;
  return nullptr;
}

}  // namespace lw::exchange
