#include "exchange/debug/debug_flow_ring.h"

#include <pthread.h>

#include <mutex>
#include <unordered_map>

#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

struct DebugFlowRing::Block {
  // Entry at slot n & 255: the 64-bit counter value n (it never wraps, so an entry of an idle thread is
  // never taken for a new one) and the flow point with its thread (thread in the high word).
  u64 seq[kSize] = {};
  u64 payload[kSize] = {};
  std::atomic<bool> taken{false};  // a live thread records into it
};

namespace {

// The rings alive, by id, so that a thread ending after its ring gives nothing back to freed memory.
std::mutex g_rings_lock;
std::unordered_map<u64, DebugFlowRing*>& LiveRings() {
  static auto* rings = new std::unordered_map<u64, DebugFlowRing*>();
  return *rings;
}
std::atomic<u64> g_next_id{1};

// What Record reads on every call: trivially destructible, so that reaching it costs no guard.
struct FlowThreadCache {
  u64 ring_id;
  DebugFlowRing::Block* block;
  u64 thread_bits;  // the thread id, shifted into the payload's high word
};
// Initial-exec: the library is linked into programs, and the general model would call into the dynamic
// loader on every record.
__attribute__((tls_model("initial-exec"))) thread_local FlowThreadCache t_cache = {0, nullptr, 0};

// The block this thread owns and the ring it belongs to; handed back when the thread ends or moves on
// to another ring.
struct ThreadBlock {
  u64 ring_id = 0;
  DebugFlowRing::Block* block = nullptr;
  bool owned = false;  // false: the ring's shared first block

  void Release() {
    if (block != nullptr && owned) {
      std::lock_guard<std::mutex> hold(g_rings_lock);
      if (LiveRings().count(ring_id) != 0) block->taken.store(false, std::memory_order_release);
    }
    ring_id = 0;
    block = nullptr;
    owned = false;
    t_cache = {0, nullptr, 0};
  }
  ~ThreadBlock() { Release(); }
};
thread_local ThreadBlock t_block;

// A forked child's thread has another id and owns no block of its own yet.
void ForgetThreadBlockInChild() {
  t_cache = {0, nullptr, 0};
  t_block.ring_id = 0;
  t_block.block = nullptr;
  t_block.owned = false;
}
std::once_flag g_atfork_once;

u64 Load(const u64& word) { return std::atomic_ref<u64>(const_cast<u64&>(word)).load(std::memory_order_relaxed); }

}  // namespace

DebugFlowRing::DebugFlowRing() : id_(g_next_id.fetch_add(1)) {
  std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, ForgetThreadBlockInChild); });
  // The shared first block: threads past kMaxBlocks record into it.
  blocks_[0].store(new Block(), std::memory_order_release);
  block_count_.store(1, std::memory_order_release);
  std::lock_guard<std::mutex> hold(g_rings_lock);
  LiveRings()[id_] = this;
}

DebugFlowRing::~DebugFlowRing() {
  {
    std::lock_guard<std::mutex> hold(g_rings_lock);
    LiveRings().erase(id_);
  }
  if (t_block.ring_id == id_) ForgetThreadBlockInChild();
  const u32 n = block_count_.load(std::memory_order_acquire);
  for (u32 i = 0; i < n; ++i) delete blocks_[i].load(std::memory_order_acquire);
}

DebugFlowRing::Block* DebugFlowRing::BlockOfThisThread() {
  t_block.Release();
  std::lock_guard<std::mutex> hold(blocks_lock_);
  Block* block = nullptr;
  bool owned = true;
  const u32 n = block_count_.load(std::memory_order_relaxed);
  for (u32 i = 1; i < n && block == nullptr; ++i) {
    Block* b = blocks_[i].load(std::memory_order_relaxed);
    if (!b->taken.load(std::memory_order_acquire)) block = b;
  }
  if (block == nullptr && n < kMaxBlocks) {
    block = new Block();
    blocks_[n].store(block, std::memory_order_release);
    block_count_.store(n + 1, std::memory_order_release);
  }
  if (block == nullptr) {
    block = blocks_[0].load(std::memory_order_relaxed);
    owned = false;
  }
  if (owned) block->taken.store(true, std::memory_order_relaxed);
  t_block.ring_id = id_;
  t_block.block = block;
  t_block.owned = owned;
  t_cache = {id_, block, static_cast<u64>(plat::CurrentThreadId()) << 32};
  return block;
}

void DebugFlowRing::Record(u32 flow_point) {
  if ((flags_.load(std::memory_order_relaxed) & kFlagRecording) == 0) return;
  const u64 n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (t_cache.ring_id != id_) BlockOfThisThread();
  Block* b = t_cache.block;
  const u32 slot = static_cast<u32>(n) & (kSize - 1);
  std::atomic_ref<u64>(b->payload[slot]).store(t_cache.thread_bits | flow_point, std::memory_order_relaxed);
  std::atomic_ref<u64>(b->seq[slot]).store(n, std::memory_order_relaxed);
}

void DebugFlowRing::Read(Snapshot* out) const {
  *out = Snapshot();
  const u64 c = counter_.load(std::memory_order_relaxed);
  out->counter = static_cast<u32>(c);
  const u32 blocks = block_count_.load(std::memory_order_acquire);
  for (u32 k = 0; k < blocks; ++k) {
    const Block* b = blocks_[k].load(std::memory_order_acquire);
    for (u32 i = 0; i < kSize; ++i) {
      const u64 n = Load(b->seq[i]);
      // Only the 256 values up to the counter count, and each of them is written by one thread only.
      if (n == 0 || n > c || c - n >= kSize || (n & (kSize - 1)) != i) continue;
      const u64 p = Load(b->payload[i]);
      out->flow_points[i] = static_cast<u32>(p);
      out->threads[i] = static_cast<u32>(p >> 32);
    }
  }
}

void DebugFlowRing::Write(records::QornLibClient* record) const {
  if (record == nullptr) return;
  record->StartRecord("QEDB");
  auto snapshot = std::make_unique<Snapshot>();
  Read(snapshot.get());
  records::QornLibClient ring;
  ring.StartRecord("FLRI");
  const u32 newest = snapshot->counter & (kSize - 1);
  for (u32 k = 0; k < kSize; ++k) ring.AddLong(110, snapshot->flow_points[(newest - k) & (kSize - 1)]);
  record->EmbedRecord(&ring);
}

}  // namespace lw::exchange
