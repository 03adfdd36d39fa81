// The debug object's flow ring: the last 256 flow points any thread of the process passed, with the
// thread that passed each, newest first.
//
// One shared counter orders the points; each point's entry carries its counter value and lies in a
// block of the thread that recorded it, so that recording touches one shared cache line only, the
// counter's (a shared slot array would add a second line that every thread writes).
// Readers merge the blocks by counter value, without a lock (a crash report may read the ring), and may
// see an entry that is being replaced. A thread's block goes back to the ring when the thread ends and
// is taken by the next thread that records; past kMaxBlocks blocks, threads share the first one.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

class DebugFlowRing {
 public:
  static constexpr u32 kSize = 256;  // a power of two: the slot is the counter's low bits
  static constexpr u32 kFlagRecording = 0x8;
  static constexpr u32 kMaxBlocks = 1024;

  DebugFlowRing();
  ~DebugFlowRing();
  DebugFlowRing(const DebugFlowRing&) = delete;
  DebugFlowRing& operator=(const DebugFlowRing&) = delete;

  // The counter is unsigned so that it wraps cleanly: a signed remainder would go negative after 2^31
  // points and leave the ring frozen for the next 2^31.
  void Record(u32 flow_point);

  // Starts "QEDB" in `record` and embeds "FLRI": field 110 for every slot, newest first.
  void Write(records::QornLibClient* record) const;

  // The counter as reported: its low 32 bits.
  u32 counter() const { return static_cast<u32>(counter_.load(std::memory_order_relaxed)); }
  u32 flags() const { return flags_.load(std::memory_order_relaxed); }
  void set_flags(u32 flags) { flags_.store(flags, std::memory_order_relaxed); }

  // The ring as slots: the flow point and thread of the entry whose counter value n gives slot n & 255,
  // for the 256 values up to the counter (0 for a slot not yet written).
  struct Snapshot {
    u32 counter = 0;
    u32 flow_points[kSize] = {};
    u32 threads[kSize] = {};
  };
  void Read(Snapshot* out) const;

  void SetCounterForTesting(u64 value) { counter_.store(value, std::memory_order_relaxed); }

  struct Block;

 private:
  Block* BlockOfThisThread();

  std::atomic<u32> flags_{kFlagRecording};
  // On a cache line of its own: a read of the flags (or anything else) in the counter's line would make
  // every record fetch the contended line twice, once to read and once to increment.
  alignas(64) std::atomic<u64> counter_{0};  // 64 bits inside, so that entries never meet an older lap's
  alignas(64) u64 id_;  // tells rings apart in the threads' caches; never reused
  std::mutex blocks_lock_;  // writers taking or adding a block
  std::atomic<u32> block_count_{0};
  std::atomic<Block*> blocks_[kMaxBlocks] = {};
};

}  // namespace lw::exchange
