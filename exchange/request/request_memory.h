// Request headers in process memory. A header is 37,264 bytes, and a process that sends many requests
// would otherwise allocate and zero a fresh one for each: the last few freed ones are kept for reuse.
// The owner word (offset 60) of every header handed out is 8-aligned, as 64-bit swaps on it need: the
// block is 64-aligned and the header starts 4 bytes in.
#pragma once

#include <cstddef>
#include <vector>

#include "exchange/request/request_header.h"
#include "platform/types.h"

namespace lw::exchange {

class QueryExchangeBillboard;

// How many freed headers are kept for reuse.
constexpr int kRequestMemoryCacheEntries = 8;

// A zeroed request header, null when no memory could be had; FreeRequestHeader gives it back (null is
// allowed).
u8* AllocateRequestHeader();
void FreeRequestHeader(u8* header);

// A request header of the billboard ready for a new request: zeroed, the billboard's address template
// with the next sequence number and a token for the header as its address, the reply area's offset and
// capacity. Null unless the billboard is published. DeleteRequestHeader releases the token with it.
u8* NewRequestHeader(QueryExchangeBillboard* billboard);
void DeleteRequestHeader(u8* header);
// The preparation of NewRequestHeader for a header already allocated (the billboard need not be
// published yet).
void PrepareRequestHeader(QueryExchangeBillboard* billboard, u8* header);

namespace internal {
// PrepareRequestHeader, answering the key of the address it wrote (RequestKey's).
u32 PrepareRequestHeaderKeyed(QueryExchangeBillboard* billboard, u8* header);
// SteerKeyBits, answering the key of the steered address (RequestKey's).
u32 SteerKeyBitsKeyed(ExchangeAddress* address, u32 bits);
// The blocks of request objects (QueryExchangeRequest's own operator new and delete): each thread keeps
// the block of its last one for its next, and frees it when it ends. A block is of the global operator
// new and is given back to the global operator delete.
void* TakeRequestObjectBlock(size_t bytes);
void KeepRequestObjectBlock(void* block, size_t bytes) noexcept;
}  // namespace internal

// Buffers for ring reads and replies, kept between requests: a process whose requests bring large
// replies would otherwise map and fault in fresh pages for every one. What is kept is bounded
// (kRequestBufferCacheBytes of capacity in all, and one buffer of at most kThreadBufferBytes that each
// thread keeps for its next request until it ends); a buffer comes back empty, its capacity kept.
constexpr size_t kRequestBufferCacheBytes = 16u << 20;
constexpr size_t kThreadBufferBytes = 1u << 20;
std::vector<u8> TakeRequestBuffer();
void GiveBackRequestBuffer(std::vector<u8>&& buffer);
namespace internal {
// TakeRequestBuffer into a vector of no capacity, in place: the thread's own buffer is swapped in, sized
// as it was given back.
void TakeRequestBufferInto(std::vector<u8>* empty);
// As GiveBackRequestBuffer, but a buffer the thread keeps for itself keeps its size too, so that the
// next request's ring read copies into it without first zeroing or growing it (TakeRequestBuffer still
// gives every buffer back empty).
void GiveBackReadBuffer(std::vector<u8>&& buffer);
}  // namespace internal

}  // namespace lw::exchange
