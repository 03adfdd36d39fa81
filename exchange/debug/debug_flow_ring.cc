#include "exchange/debug/debug_flow_ring.h"

#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

u64 DebugFlowRing::Pack(u32 flow_point) {
  return static_cast<u64>(plat::CurrentThreadId()) << 32 | flow_point;
}

u32 DebugFlowRing::FlowPointAt(u32 slot) const {
  return static_cast<u32>(
      std::atomic_ref<u64>(const_cast<u64&>(entries_[slot & (kSize - 1)])).load(std::memory_order_relaxed));
}

u32 DebugFlowRing::ThreadAt(u32 slot) const {
  return static_cast<u32>(
      std::atomic_ref<u64>(const_cast<u64&>(entries_[slot & (kSize - 1)])).load(std::memory_order_relaxed) >> 32);
}

void DebugFlowRing::Write(records::QornLibClient* record) const {
  if (record == nullptr) return;
  record->StartRecord("QEDB");
  records::QornLibClient ring;
  ring.StartRecord("FLRI");
  const u32 newest = counter() & (kSize - 1);
  for (u32 k = 0; k < kSize; ++k) ring.AddLong(110, FlowPointAt(newest - k));
  record->EmbedRecord(&ring);
}

}  // namespace lw::exchange
