#include "exchange/debug/debug_flow_ring.h"

#include <pthread.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <algorithm>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

struct DebugFlowRing::Block {
  // Entry at slot k & 255 for the block's k-th point: its time stamp (0: never written) and the flow
  // point with its thread (thread in the high word).
  u64 stamp[kSize] = {};
  u64 payload[kSize] = {};
  u64 count = 0;       // points recorded into the block; written by its thread (atomically when shared)
  u64 last_stamp = 0;  // the block's newest stamp: stamps of one block only grow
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
  bool shared;      // the ring's first block, which threads past the last block share
};
// Initial-exec: the library is linked into programs, and the general model would call into the dynamic
// loader on every record.
__attribute__((tls_model("initial-exec"))) thread_local FlowThreadCache t_cache = {0, nullptr, 0, false};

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
    t_cache = {0, nullptr, 0, false};
  }
  ~ThreadBlock() { Release(); }
};
thread_local ThreadBlock t_block;

// A forked child's thread has another id and owns no block of its own yet.
void ForgetThreadBlockInChild() {
  t_cache = {0, nullptr, 0, false};
  t_block.ring_id = 0;
  t_block.block = nullptr;
  t_block.owned = false;
}
std::once_flag g_atfork_once;

u64 Load(const u64& word) { return std::atomic_ref<u64>(const_cast<u64&>(word)).load(std::memory_order_relaxed); }
void Store(u64& word, u64 value) { std::atomic_ref<u64>(word).store(value, std::memory_order_relaxed); }

// The processor's time counter: invariant and kept in step across cores on the machines this runs on,
// and far cheaper than any shared counter when many threads record at once.
inline u64 TimeStamp() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
#endif
}

// An entry met while merging: its stamp and payload.
struct Entry {
  u64 stamp;
  u64 payload;
};
// Orders a min-heap of the newest entries: the oldest kept entry on top.
bool NewerFirst(const Entry& a, const Entry& b) { return a.stamp > b.stamp; }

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
  t_cache = {id_, block, static_cast<u64>(plat::CurrentThreadId()) << 32, !owned};
  return block;
}

void DebugFlowRing::Record(u32 flow_point) {
  if ((flags_.load(std::memory_order_relaxed) & kFlagRecording) == 0) return;
  if (t_cache.ring_id != id_) BlockOfThisThread();
  Block* b = t_cache.block;
  u64 k;
  u64 stamp = TimeStamp();
  if (t_cache.shared) {
    k = std::atomic_ref<u64>(b->count).fetch_add(1, std::memory_order_relaxed) + 1;
  } else {
    k = b->count + 1;
    Store(b->count, k);
    // Two reads of the time counter may complete out of order: a block's stamps still only grow.
    if (stamp <= b->last_stamp) stamp = b->last_stamp + 1;
    b->last_stamp = stamp;
  }
  const u32 slot = static_cast<u32>(k) & (kSize - 1);
  Store(b->payload[slot], t_cache.thread_bits | flow_point);
  Store(b->stamp[slot], stamp == 0 ? 1 : stamp);
}

u64 DebugFlowRing::Total() const {
  u64 total = base_.load(std::memory_order_relaxed);
  const u32 blocks = block_count_.load(std::memory_order_acquire);
  for (u32 k = 0; k < blocks; ++k) total += Load(blocks_[k].load(std::memory_order_acquire)->count);
  return total;
}

void DebugFlowRing::Read(Snapshot* out) const {
  *out = Snapshot();
  const u64 c = Total();
  out->counter = static_cast<u32>(c);
  // The 256 newest entries of all blocks, kept in a fixed heap (no allocation: crash reports read this).
  Entry newest[kSize];
  u32 kept = 0;
  const u32 blocks = block_count_.load(std::memory_order_acquire);
  for (u32 k = 0; k < blocks; ++k) {
    const Block* b = blocks_[k].load(std::memory_order_acquire);
    for (u32 i = 0; i < kSize; ++i) {
      const Entry e{Load(b->stamp[i]), Load(b->payload[i])};
      if (e.stamp == 0) continue;
      if (kept < kSize) {
        newest[kept++] = e;
        std::push_heap(newest, newest + kept, NewerFirst);
      } else if (e.stamp > newest[0].stamp) {
        std::pop_heap(newest, newest + kept, NewerFirst);
        newest[kept - 1] = e;
        std::push_heap(newest, newest + kept, NewerFirst);
      }
    }
  }
  // Newest first, the i-th newest at slot (counter - i) & 255, as one shared counter would have placed it.
  std::sort(newest, newest + kept, NewerFirst);
  for (u32 i = 0; i < kept && i < c; ++i) {
    const u32 slot = static_cast<u32>(c - i) & (kSize - 1);
    out->flow_points[slot] = static_cast<u32>(newest[i].payload);
    out->threads[slot] = static_cast<u32>(newest[i].payload >> 32);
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
