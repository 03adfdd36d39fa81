#include "exchange/request/request_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "exchange/billboard/address_tokens.h"
#include "exchange/billboard/billboard.h"
#include "exchange/mall/mall.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/request_header.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

constexpr size_t kBlockBytes = (4 + request::kHeaderBytes + 63) / 64 * 64;

// Freed headers wait in slots that a thread empties by exchanging its pointer for null and fills by
// swapping null for its header: a request's take and give back cost an atomic step each, no lock.
struct HeaderSlots {
  std::atomic<u8*> slots[kRequestMemoryCacheEntries] = {};
};

// Constant-initialised and trivially destructible: requests may be released by static constructors
// and destructors of any unit, and no guard is passed on each call.
constinit HeaderSlots g_header_slots;

HeaderSlots& Headers() { return g_header_slots; }

struct BufferCache {
  std::mutex lock;
  std::vector<std::vector<u8>> buffers;
  size_t buffer_bytes = 0;
};

BufferCache& Buffers() {
  static BufferCache* cache = new BufferCache;  // never destroyed, as above
  return *cache;
}

u8* TakeCached() {
  for (std::atomic<u8*>& slot : Headers().slots) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (u8* taken = slot.exchange(nullptr, std::memory_order_acquire)) return taken;
  }
  return nullptr;
}

bool KeepFreed(u8* header) {
  for (std::atomic<u8*>& slot : Headers().slots) {
    u8* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, header, std::memory_order_release, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// The buffer a thread gave back last, kept by the thread itself: a thread that sends one request after
// another takes back its own buffer without the shared cache's lock. The pointer is plain (nothing to
// run at its first use); a guard made with the box hands the buffer to the shared cache when the thread
// ends, and buffers given back after that (from thread-exit or static destructors) go there directly.
thread_local std::vector<u8>* t_kept_buffer = nullptr;
thread_local bool t_thread_ending = false;

void GiveBackShared(std::vector<u8>&& buffer);

struct ThreadBufferGuard {
  ~ThreadBufferGuard() {
    t_thread_ending = true;
    if (std::vector<u8>* kept = t_kept_buffer) {
      t_kept_buffer = nullptr;
      GiveBackShared(std::move(*kept));
      delete kept;
    }
  }
};

std::vector<u8>* ThreadBufferBox() {
  if (t_kept_buffer == nullptr && !t_thread_ending) {
    thread_local ThreadBufferGuard guard;
    static_cast<void>(&guard);
    t_kept_buffer = new (std::nothrow) std::vector<u8>;
  }
  return t_kept_buffer;
}

void GiveBackShared(std::vector<u8>&& buffer) {
  std::vector<u8> b = std::move(buffer);
  if (b.capacity() == 0) return;
  BufferCache& c = Buffers();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.buffers.size() >= 2 * kRequestMemoryCacheEntries || c.buffer_bytes + b.capacity() > kRequestBufferCacheBytes) {
    return;  // freed on leaving
  }
  c.buffer_bytes += b.capacity();
  c.buffers.push_back(std::move(b));
}

// The bytes a request writes zeroed in 16-byte stores: the library's own memset would clear them in 8-byte
// steps.
void ZeroWrittenBytes(u8* header) {
  using Block = u8 __attribute__((vector_size(16)));
  static_assert(request::kWrittenBytes % sizeof(Block) == 0);
  const Block zero = {};
  u8* const end = header + request::kWrittenBytes;
#pragma GCC unroll 32
  for (u8* at = header; at != end; at += sizeof zero) __builtin_memcpy(at, &zero, sizeof zero);
}

// The block of the thread's last request object, kept for its next (a thread mostly makes one request
// after another): a block of that size costs the allocator's slow road, above its per-thread caches. A
// guard made with the first kept block frees the one kept when the thread ends; blocks given back after
// that (from thread-exit or static destructors) are freed at once. What a thread keeps is one
// thread-local object, so that a take or a keep finds all of it from one address.
struct KeptObjectBlock {
  void* block = nullptr;
  size_t bytes = 0;
  bool ending = false;
  bool guarded = false;  // the guard below is made
};
thread_local KeptObjectBlock t_kept_object;

struct ObjectBlockGuard {
  ~ObjectBlockGuard() {
    KeptObjectBlock& kept = t_kept_object;
    kept.ending = true;
    if (void* block = kept.block) {
      kept.block = nullptr;
      ::operator delete(block);
    }
  }
};

// The first block a thread keeps: the guard is made with it.
[[gnu::noinline]] void KeepFirstObjectBlock(KeptObjectBlock& kept, void* block, size_t bytes) {
  thread_local ObjectBlockGuard guard;
  static_cast<void>(&guard);
  kept.guarded = true;
  kept.block = block;
  kept.bytes = bytes;
}

}  // namespace

void* internal::TakeRequestObjectBlock(size_t bytes) {
  KeptObjectBlock& kept = t_kept_object;
  if (void* block = kept.block; block != nullptr && kept.bytes == bytes) {
    kept.block = nullptr;
    return block;
  }
  return ::operator new(bytes);
}

void internal::KeepRequestObjectBlock(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  KeptObjectBlock& kept = t_kept_object;
  if (kept.block == nullptr && !kept.ending) {
    if (!kept.guarded) {
      KeepFirstObjectBlock(kept, block, bytes);
      return;
    }
    kept.block = block;
    kept.bytes = bytes;
    return;
  }
  ::operator delete(block);
}

u8* AllocateRequestHeader() {
  // A kept header was zeroed whole when it was new, and since then only its first bytes were written
  // (request::kWrittenBytes): zeroing all 37 KB again would cost a request more than its round trip.
  if (u8* kept = TakeCached()) {
    ZeroWrittenBytes(kept);
    return kept;
  }
  void* block = std::aligned_alloc(64, kBlockBytes);
  if (block == nullptr) return nullptr;
  u8* header = static_cast<u8*>(block) + 4;
  std::memset(header, 0, request::kHeaderBytes);
  return header;
}

void FreeRequestHeader(u8* header) {
  if (header == nullptr) return;
  if (!KeepFreed(header)) std::free(header - 4);
}

namespace testing {

int CachedRequestHeaders() {
  int n = 0;
  for (const std::atomic<u8*>& slot : Headers().slots) n += slot.load() != nullptr ? 1 : 0;
  return n;
}

}  // namespace testing

// Client library 3.0 declared this count in an installed header and exports its name: a program built
// against 3.0 may call it, so the name stays for soname 3. No header declares it any more; the tests
// count through testing::CachedRequestHeaders.
int CachedRequestHeaders();
int CachedRequestHeaders() { return testing::CachedRequestHeaders(); }

std::vector<u8> TakeRequestBuffer() {
  // The thread's own buffer may have been kept sized (GiveBackReadBuffer), and went to the process's
  // cache so when the thread ended.
  if (std::vector<u8>* kept = t_kept_buffer; kept != nullptr && kept->capacity() != 0) {
    kept->clear();
    return std::move(*kept);
  }
  BufferCache& c = Buffers();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.buffers.empty()) return {};
  std::vector<u8> b = std::move(c.buffers.back());
  c.buffers.pop_back();
  c.buffer_bytes -= b.capacity();
  b.clear();
  return b;
}

void internal::TakeRequestBufferInto(std::vector<u8>* empty) {
  // The usual take, the thread's own buffer, is a swap: the box is left with the empty vector, as a
  // buffer moved from would leave it.
  if (std::vector<u8>* kept = t_kept_buffer; kept != nullptr && kept->capacity() != 0) [[likely]] {
    empty->swap(*kept);
    return;
  }
  // Apart, so that the usual take keeps no frame.
  [](std::vector<u8>* into) __attribute__((noinline)) { *into = TakeRequestBuffer(); }(empty);
}

namespace {

// GiveBackRequestBuffer's every other case, apart so that the usual one saves no registers.
[[gnu::noinline]] void GiveBackElsewhere(std::vector<u8>&& buffer) {
  std::vector<u8> b = std::move(buffer);
  if (b.capacity() == 0 || b.capacity() > kRequestBufferCacheBytes) return;
  b.clear();
  if (b.capacity() > kThreadBufferBytes) {
    GiveBackShared(std::move(b));
    return;
  }
  if (std::vector<u8>* kept = ThreadBufferBox(); kept != nullptr && kept->capacity() == 0) {
    *kept = std::move(b);
    return;
  }
  GiveBackShared(std::move(b));
}

}  // namespace

void GiveBackRequestBuffer(std::vector<u8>&& buffer) {
  // The usual give-back, a thread's buffer into its own empty box, is a swap in place: the caller's
  // vector takes the box's empty one, as it would be left moved from.
  if (std::vector<u8>* kept = t_kept_buffer;
      kept != nullptr && kept->capacity() == 0 && buffer.capacity() - 1 < kThreadBufferBytes) {
    buffer.clear();
    kept->swap(buffer);
    return;
  }
  GiveBackElsewhere(std::move(buffer));
}

void internal::GiveBackReadBuffer(std::vector<u8>&& buffer) {
  if (std::vector<u8>* kept = t_kept_buffer;
      kept != nullptr && kept->capacity() == 0 && buffer.capacity() - 1 < kThreadBufferBytes) [[likely]] {
    kept->swap(buffer);
    return;
  }
  GiveBackElsewhere(std::move(buffer));
}

void PrepareRequestHeader(QueryExchangeBillboard* billboard, u8* header) {
  (void)internal::PrepareRequestHeaderKeyed(billboard, header);
}

u32 internal::PrepareRequestHeaderKeyed(QueryExchangeBillboard* billboard, u8* header) {
  const QueryExchangeBillboard::AddressTemplate& t = billboard->address_template();
  ExchangeAddress a;
  a.words[0] = billboard->NextAddressSequence();
  // The sending process, not the one that made the billboard: a child forked after its parent's first
  // request sends under its own id, by which a server tells whether its client still waits.
  a.words[1] = static_cast<u32>(plat::CurrentProcessId());
  a.words[2] = t.tid;
  a.words[3] = t.billboard_token;
  // The header's place in this process, as a token: a word read back from shared memory is looked up,
  // never taken for a pointer.
  a.words[4] = RegisterAddressToken(header);
  a.words[5] = t.words[1];
  a.words[6] = t.words[2];
  a.words[7] = t.words[3];
  // Requests made close together, machine-wide, wake their clients by different bits (SteerKeyBits).
  const u32 key = billboard->mall() != nullptr ? internal::SteerKeyBitsKeyed(&a, billboard->mall()->NextSequence())
                                               : RequestKey(a);
  std::memcpy(header + request::kAddressAt, a.words, sizeof a.words);
  request::StoreWord(header, request::kReplyAreaOffsetAt, request::kReplyAreaAt);
  request::StoreWord(header, request::kReplyAreaCapacityAt, request::kReplyAreaCapacity);
  request::StoreWord(header, request::kWord364At, request::kWord364Value);
  return key;
}

u8* NewRequestHeader(QueryExchangeBillboard* billboard) {
  if (billboard == nullptr || !billboard->published()) return nullptr;
  u8* header = AllocateRequestHeader();
  if (header != nullptr) PrepareRequestHeader(billboard, header);
  return header;
}

void DeleteRequestHeader(u8* header) {
  if (header == nullptr) return;
  ReleaseAddressToken(request::LoadWord(header, request::kAddressAt + 16));
  FreeRequestHeader(header);
}

}  // namespace lw::exchange
