// The debug object's flow ring: the last 256 flow points any thread of the process passed, with the
// thread that passed each. Writers take a slot from one shared counter and store their entry in one
// word; readers go without a lock and may see an entry that is being replaced.
#pragma once

#include <atomic>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

class DebugFlowRing {
 public:
  static constexpr u32 kSize = 256;  // a power of two: the slot is the counter's low bits
  static constexpr u32 kFlagRecording = 0x8;

  // The counter is unsigned so that it wraps cleanly: a signed remainder would go negative after 2^31
  // points and leave the ring frozen for the next 2^31.
  void Record(u32 flow_point) {
    if ((flags_.load(std::memory_order_relaxed) & kFlagRecording) == 0) return;
    const u32 n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::atomic_ref<u64>(entries_[n & (kSize - 1)]).store(Pack(flow_point), std::memory_order_relaxed);
  }

  // Starts "QEDB" in `record` and embeds "FLRI": field 110 for every slot, newest first.
  void Write(records::QornLibClient* record) const;

  u32 counter() const { return counter_.load(std::memory_order_relaxed); }
  u32 flags() const { return flags_.load(std::memory_order_relaxed); }
  void set_flags(u32 flags) { flags_.store(flags, std::memory_order_relaxed); }
  // The flow point and thread of `slot`.
  u32 FlowPointAt(u32 slot) const;
  u32 ThreadAt(u32 slot) const;

  void SetCounterForTesting(u32 value) { counter_.store(value, std::memory_order_relaxed); }

 private:
  static u64 Pack(u32 flow_point);

  std::atomic<u32> flags_{kFlagRecording};
  std::atomic<u32> counter_{0};
  // Flow point in the low word, thread id in the high word: one store keeps the pair whole.
  alignas(64) u64 entries_[kSize] = {};
};

}  // namespace lw::exchange
