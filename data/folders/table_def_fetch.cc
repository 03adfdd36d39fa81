// The definition requests: "DMET" by name (unbound or on a host) and by global id, sent through the
// client transact; the reply fills the definition.
#include <cstring>

#include "data/definitions/host_table_defs.h"
#include "data/definitions/table_def.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/client_transact.h"
#include "transport/qorn_lib_host.h"

namespace lw::data {

namespace {

constexpr u32 kFieldName = 10;
constexpr u32 kFieldHostName = 18;
constexpr u8 kFieldGlobalId = 14;
constexpr u32 kFieldKind = 20;
constexpr u32 kKindValue = 16;  // carried as the server expects it

}  // namespace

// Builds the request without sending it and hands it to the caller. The name is also set on this
// definition; a null or empty one leaves the name field out of the record.
std::unique_ptr<records::QornLibClient> QornLibTableDef::BuildRequest(const char* name, transport::QornLibHost* host) {
  SetName(name ? name : "");
  auto request = std::make_unique<records::QornLibClient>(host);
  request->SetEnvironment(static_cast<u32>(environment_));
  request->StartRecord("DMET");
  if (!name_.empty()) request->AddCString(kFieldName, name_.c_str());
  return request;
}

void QornLibTableDef::FetchByName(const char* name) {
  SetName(name);
  records::QornLibClient request;
  request.SetEnvironment(static_cast<u32>(environment_));
  request.StartRecord("DMET");
  request.AddCString(kFieldName, name_.c_str());
  request.AddLong(kFieldKind, kKindValue);
  ReadDefinition(&request);
}

void QornLibTableDef::FetchByNameOnHost(const char* name, transport::QornLibHost* host) {
  // Returns before anything is changed, so the definition keeps the name it had.
  if (!name || !*name) return;
  SetName(name);
  records::QornLibClient request(host);
  request.SetEnvironment(static_cast<u32>(environment_));
  request.StartRecord("DMET");
  // Here the name travels in field 18 rather than 10, and no kind field is added.
  request.AddCString(kFieldHostName, name_.c_str());
  ReadDefinition(&request);
}

void QornLibTableDef::FetchByGlobalId(const i32 id[8], transport::QornLibHost* host) {
  SetGlobalId(id);
  u8 words[32];
  // Each number is laid down in little-endian order whatever the machine's own: an id[1] of
  // 0x01020304 fills words[4] to words[7] with 04 03 02 01.
  for (i32 i = 0; i < 8; ++i) foundation::StoreU32(words + 4 * i, static_cast<u32>(globalId_[i]));
  records::QornLibClient request(host);
  request.SetEnvironment(static_cast<u32>(environment_));
  request.StartRecord("DMET");
  request.AddEightLongs(kFieldGlobalId, words);
  request.AddLong(kFieldKind, kKindValue);
  ReadDefinition(&request);
}

// The last step of all three fetches. When Transact returns 0 nothing is parsed or kept, but the
// name or id set by the caller stays on the definition.
void QornLibTableDef::ReadDefinition(records::QornLibClient* request) {
  if (!request) return;
  records::QornLibErrorBlock status;
  records::QornLibRequestAddress address;
  if (transport::Transact(request, &status, &address) == 0) return;
  ParseReply(request->GetRxBuffer(), request->GetRxLength());
  // Comes after ParseReply, so that the host is handed the filled definition. A request without a
  // host fills this definition only.
  if (transport::QornLibHost* host = transport::QornLibHost::FromRecordsHost(request->GetHost())) {
    KeepOnHost(host, *this);
  }
}

}  // namespace lw::data
