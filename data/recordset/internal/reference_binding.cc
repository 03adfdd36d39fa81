/*
 * Finds the host variable of a table, decodes the id stored there and hands it to the loader with
 * a callback that does the network exchange. The loader gets the variable's state word by address,
 * so what it records there outlives the call.
 */
#include "data/recordset/internal/reference_binding.h"

#include <vector>

#include "data/refcache/reference_data_loader.h"
#include "foundation/encoding/little_endian.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/client_transact.h"
#include "transport/qorn_lib_host.h"

namespace lw::data::internal {

i32 PrepareReferenceData(transport::QornLibHost* host, const char* table, i32 environment,
                         const std::string& folder) {
  if (!host || !table || !*table) return 0;
  u8 value[transport::HostVariableBlock::kValueSize] = {};
  transport::HostVariableBlock* block = nullptr;
  i32 slot = 0;
  // The slot indexes the block's states below, so a value outside 0 to kSlots - 1 must end here.
  if (!host->FindVariable(table, value, &block, &slot) || !block || slot < 0 ||
      slot >= transport::HostVariableBlock::kSlots) {
    return 0;
  }
  i32 id[8];
  // The id is stored as little-endian words: id[1] comes from bytes 4 to 7.
  for (i32 i = 0; i < 8; ++i) id[i] = foundation::LoadI32(value + 4 * i);
  auto send = [host, environment](records::QornLibClient* request, std::vector<u8>* answer) {
    request->SetHost(host);
    request->SetEnvironment(static_cast<u32>(environment));
    records::QornLibErrorBlock status;
    records::QornLibRequestAddress address;
    // An error the host reports ("QOER") is no answer about the table: it may be asked again.
    if (!transport::Transact(request, &status, &address) || status.HasError()) return false;
    const u8* rx = request->GetRxBuffer();
    // With no receive buffer both ends of the range are null, which gives an empty answer but
    // still counts as sent.
    answer->assign(rx, rx ? rx + request->GetRxLength() : rx);
    return true;
  };
  return LoadReferenceData(&block->states[slot], id, folder, send);
}

}  // namespace lw::data::internal
