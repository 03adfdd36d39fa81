// The debug object's flow ring: the last 256 flow points any thread of the process passed, with the
// thread that passed each, newest first.
//
// Recording touches no shared cache line: each thread records into a block of its own (a ring of 256
// entries with its own count), and each entry carries a time stamp from the processor's invariant time
// counter, which orders entries across threads. The ring's counter is the sum of the blocks' counts.
// Readers merge the blocks by time stamp, without a lock and without allocating (a crash report may read
// the ring), and may see an entry that is being replaced. A thread's block goes back to the ring when the
// thread ends and is taken by the next thread that records; past kMaxBlocks blocks, threads share the
// first one (counted atomically).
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
  u32 counter() const { return static_cast<u32>(Total()); }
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

  struct Block;

 private:
  friend class DebugFlowRingTestAccess;  // the tests' access (exchange/testing)

  Block* BlockOfThisThread();

  u64 Total() const;  // base_ plus every block's count

  std::atomic<u32> flags_{kFlagRecording};
  std::atomic<u64> base_{0};  // added to the blocks' counts (tests start the counter anywhere)
  u64 id_;  // tells rings apart in the threads' caches; never reused
  std::mutex blocks_lock_;  // writers taking or adding a block
  std::atomic<u32> block_count_{0};
  std::atomic<Block*> blocks_[kMaxBlocks] = {};
};

}  // namespace lw::exchange
