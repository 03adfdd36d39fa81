#include "data/refcache/reference_data_binding.h"

#include "data/definitions/table_def.h"
#include "data/refcache/reference_cache_file.h"
#include "data/refcache/reference_data_loader.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/client_transact.h"
#include "transport/host_stores.h"
#include "transport/qorn_lib_host.h"

namespace lw::data {

namespace {

// The table's variable on the host: its id into def, and where its state word lies. False when the
// host has no variable of that (exact) name.
bool FindTableVariable(QornLibTableDef* def, transport::QornLibHost* host, const char* name, u32** state) {
  u8 value[transport::HostVariableBlock::kValueSize];
  transport::HostVariableBlock* block = nullptr;
  i32 slot = -1;
  if (!host->FindVariable(name, value, &block, &slot) || !block || slot < 0 ||
      slot >= transport::HostVariableBlock::kSlots) {
    return false;
  }
  i32 id[8];
  for (i32 i = 0; i < 8; ++i) id[i] = foundation::LoadI32(value + 4 * i);
  def->SetGlobalId(id);
  if (state) *state = &block->states[slot];
  return true;
}

}  // namespace

i32 LoadReferenceData(QornLibTableDef* def, transport::QornLibHost* host, const char* name,
                      const std::string& folder) {
  if (!def || !host || !name || !*name) return 0;
  def->SetName(name);
  u32* state = nullptr;
  if (!FindTableVariable(def, host, def->GetName(), &state)) return 0;
  i32 id[8];
  for (i32 i = 0; i < 8; ++i) id[i] = def->GetGlobalId()[i];
  const i32 environment = def->GetEnvironment();
  const ReferenceSender send = [host, environment](records::QornLibClient* request, std::vector<u8>* answer) {
    request->SetHost(host);
    request->SetEnvironment(static_cast<u32>(environment));
    records::QornLibErrorBlock status;
    records::QornLibRequestAddress address;
    if (transport::Transact(request, &status, &address) == 0) return false;
    // An error answer ("QOER" on the TCP road fills the error block and leaves no reply) is the
    // server's failure, not a table without rows: nothing is remembered, the table is asked again.
    if (status.HasError() || status.BaseError != 0 || status.OsError != 0) return false;
    const u8* bytes = request->GetRxBuffer();
    const i32 length = request->GetRxLength();
    if (bytes && length > 0) answer->assign(bytes, bytes + length);
    return true;
  };
  return LoadReferenceData(state, id, folder, send);
}

i32 HasReferenceData(QornLibTableDef* def, transport::QornLibHost* host, const i32 id[8],
                     const std::string& folder) {
  if (!def || !id) return 0;
  def->SetGlobalId(id);
  if (!host) return 0;
  FILE* stream = std::fopen(ReferenceCachePath(folder, ReferenceCacheFileName(id)).c_str(), "rb");
  if (!stream) return 0;
  std::fclose(stream);
  return 1;
}

FILE* OpenReferenceData(QornLibTableDef* def, transport::QornLibHost* host, const std::string& folder) {
  if (!def) return nullptr;
  if (def->GetGlobalId()[2] == 0) {
    if (!host || !*def->GetName() || !FindTableVariable(def, host, def->GetName(), nullptr)) return nullptr;
  }
  return std::fopen(ReferenceCachePath(folder, ReferenceCacheFileName(def->GetGlobalId())).c_str(), "rb");
}

}  // namespace lw::data
