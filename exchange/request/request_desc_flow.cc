// The descriptor's flow ring and its place with the debug object: which flow points a request passed,
// kept in a ring of its own so that a debug request or a crash report can show a request's last steps.
#include <cstdio>
#include <thread>

#include "exchange/request/request_debug_sink.h"
#include "exchange/request/request_desc.h"

namespace lw::exchange {
namespace {

// The level a descriptor without a debug object records at: everything but the finest detail.
constexpr i32 kLevelWithoutDebug = 20;

// Set in the flow count while a writer stores its point.
constexpr u64 kFlowStoring = u64{1} << 63;

}  // namespace

void QueryExchangeRequestDesc::SetDebug(RequestDebugSink* sink, i32 state) {
  debug_state_ = state;
  if (sink == sink_) return;
  // A descriptor is listed with one debug object at a time, so no object keeps a pointer to it after it
  // is gone.
  if (sink_ != nullptr) sink_->RemoveDescriptor(this);
  sink_ = sink;
  if (sink_ != nullptr) sink_->AddDescriptor(this);
}

void QueryExchangeRequestDesc::RecordFlowAtLevel(i32 level, u32 flow_point) {
  const i32 debug_level = sink_ != nullptr ? sink_->DebugLevel() : kLevelWithoutDebug;
  if (level > 0 && level > flow_level() && level > debug_level) return;
  RecordFlow(flow_point);
}

void QueryExchangeRequestDesc::RecordFlow(u32 flow_point) {
  // One writer at a time holds the count's storing bit for the few instructions of its store, so the
  // count never covers a slot that was not written (a reader may still see the oldest slot overwritten).
  u64 n = flow_recorded_.load(std::memory_order_relaxed);
  for (u32 spins = 0;;) {
    if ((n & kFlowStoring) != 0) {
      if (++spins % 64 == 0) std::this_thread::yield();
      n = flow_recorded_.load(std::memory_order_relaxed);
      continue;
    }
    if (flow_recorded_.compare_exchange_weak(n, n | kFlowStoring, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      break;
    }
  }
  __atomic_store_n(&flow_ring_[n % kFlowRingSize], flow_point, __ATOMIC_RELAXED);
  flow_recorded_.store(n + 1, std::memory_order_release);
  if (sink_ == nullptr || (flow_level() < 8 && sink_->DebugLevel() < 7)) return;
  char text[66];
  std::snprintf(text, sizeof text, "Req %p Flow %" PRId64 "", static_cast<const void*>(this), static_cast<i64>(flow_point));
  sink_->LogText(flow_point, text);
}

void QueryExchangeRequestDesc::WriteFlowRing(records::QornLibClient* out, i32 level) const {
  if (out->GetTxLength() < 8) out->StartRecord("QERD");
  const u64 recorded = flow_recorded_.load(std::memory_order_acquire) & ~kFlowStoring;
  // The counter as the 32-bit word it is on the wire: -1 before the first point.
  out->AddLong(121, static_cast<u32>(recorded - 1));
  const u64 kept = recorded < kFlowRingSize ? recorded : kFlowRingSize;
  for (u64 k = 0; k < kept; ++k) {
    // Newest first, across the ring's end when it has wrapped.
    out->AddLong(120, __atomic_load_n(&flow_ring_[(recorded - 1 - k) % kFlowRingSize], __ATOMIC_RELAXED));
  }
  if (level >= 7 && root != nullptr && root->GetTxLength() >= 8) {
    out->EmbedRecordBytes(root->GetTxBuffer(), root->GetTxLength());
  }
}

}  // namespace lw::exchange
