// Datagrams come from anyone on the LAN. The first byte picks how the datagram arrived (bit 0 unicast
// socket, bit 1 joined entry) and, from 0xF0 on, a snapshot of the stores; the rest is the datagram. Whatever is kept must describe and snapshot as
// well-formed records.
// fuzz-reaches: lw::launcher::DiscoveryStores::AddKept
// fuzz-reaches: lw::launcher::DiscoveryStores::AddProgram
// fuzz-reaches: lw::launcher::DatagramHandler::ActOnSearch
// fuzz-reaches: lw::launcher::DiscoveryStores::EmbedAll
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "launcher/discovery/datagram_handler.h"
#include "launcher/discovery/discovery_stores.h"
#include "records/client/qorn_lib_client.h"
#include "records/tools/record_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lw::launcher;
  if (size < 1 || size > 8192 + 1) return 0;
  // Fresh stores for each input: what one input leaves behind never decides what the next one does.
  std::unique_ptr<DiscoveryStores> stores = std::make_unique<DiscoveryStores>();
  std::unique_ptr<DatagramHandler> handler = std::make_unique<DatagramHandler>(*stores);
  const u8 how = data[0];
  std::vector<u8> datagram(data + 1, data + size);  // exactly the datagram's bytes, nothing behind them
  (void)handler->Act(datagram.data(), static_cast<i32>(datagram.size()), 0x0200C80Au, (how & 1) != 0, (how & 2) != 0);
  lw::records::QornLibClient description;
  DescribeProgramRecord(&description, datagram.data(), static_cast<i32>(datagram.size()));
  if (description.GetTxLength() >= 8 && description.GetWriteFault() == 0 && IsValidRecord(description) == 0) {
    __builtin_trap();
  }
  if (how >= 0xF0) {
    lw::records::QornLibClient all;
    all.StartRecord("ARAY");
    stores->EmbedAll(&all);
    if (IsValidRecord(all) == 0) __builtin_trap();
  }
  if (stores->KeptCount(KeptKind::kHost) > 250 || stores->ProgramCount() > 501) __builtin_trap();
  return 0;
}
