/*
 * Keeps replies in chains of entries and finds them by comparing whole requests. Insert and Lookup
 * pick the chain through the same Hash, so a search stays within one bucket.
 */
#include "transport/reply_cache.h"

#include <cstring>
#include <new>

namespace lw::transport {

ReplyCache::ReplyCache() : buckets_(kBuckets) {}

i32 ReplyCache::Hash(const u8* request, i32 length) {
  u32 sum = 0;
  // Byte order does not matter: {1, 2} and {2, 1} both give 3, which is why Lookup compares the
  // bytes too.
  for (i32 i = 0; i < length; ++i) sum += request[i];
  return static_cast<i32>(sum % kBuckets);
}

const std::vector<u8>* ReplyCache::Lookup(const u8* request, i32 length) {
  if (!request || length < 1) return nullptr;
  for (std::unique_ptr<Entry>& e : buckets_[static_cast<size_t>(Hash(request, length))]) {
    if (e->request.size() == static_cast<size_t>(length) &&
        std::memcmp(e->request.data(), request, static_cast<size_t>(length)) == 0) {
      ++e->hits;
      // Points into the entry, so it is valid only until a trim or Clear destroys that entry.
      return &e->reply;
    }
  }
  return nullptr;
}

bool ReplyCache::Insert(const u8* request, i32 requestLength, const u8* reply, i32 replyLength) {
  if (!request || !reply || requestLength < 1 || requestLength > kMaxBytes || replyLength < 1 ||
      replyLength > kMaxBytes) {
    return false;
  }
  std::vector<std::unique_ptr<Entry>>& chain = buckets_[static_cast<size_t>(Hash(request, requestLength))];
  try {
    auto e = std::make_unique<Entry>();
    e->request.assign(request, request + requestLength);
    e->reply.assign(reply, reply + replyLength);
    // Pushed only once complete, so running out of memory leaves the chain unchanged.
    chain.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The 51st entry cuts the chain back to its 40 oldest.
  if (chain.size() > kTrimAbove) chain.resize(kTrimTo);
  return true;
}

void ReplyCache::Clear() {
  for (auto& chain : buckets_) chain.clear();
}

i32 ReplyCache::CountHits() const {
  i64 sum = 0;
  for (const auto& chain : buckets_) {
    for (const std::unique_ptr<Entry>& e : chain) sum += e->hits;
  }
  return sum > INT32_MAX ? INT32_MAX : static_cast<i32>(sum);
}

}  // namespace lw::transport
