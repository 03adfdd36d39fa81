// ReplyCache: request bytes mapped to the reply a host gave for them, so that a request repeated
// unchanged can be answered without sending. 257 buckets chosen by the byte sum of the request; a
// bucket keeps its entries in the order stored (the lookup returns the oldest match) and is trimmed to
// 40 entries whenever it passes 50. Requests and replies of 1 to 8192 bytes only. No expiry.
//
// Thread safety: none of its own; the host guards its cache with its stores lock.
#pragma once

#include <memory>
#include <vector>

#include "platform/types.h"

namespace lw::transport {

class ReplyCache {
 public:
  static constexpr i32 kBuckets = 257;
  static constexpr i32 kMaxBytes = 8192;
  static constexpr size_t kTrimAbove = 50;
  static constexpr size_t kTrimTo = 40;

  struct Entry {
    i32 hits = 0;
    std::vector<u8> request;
    std::vector<u8> reply;
  };

  ReplyCache();

  static i32 Hash(const u8* request, i32 length);
  // The reply of the oldest entry with these request bytes (its hits counted), or null.
  const std::vector<u8>* Lookup(const u8* request, i32 length);
  // false when a length is outside 1..8192 or memory runs out (nothing changes then).
  bool Insert(const u8* request, i32 requestLength, const u8* reply, i32 replyLength);
  void Clear();
  i32 CountHits() const;
  size_t BucketSize(i32 bucket) const { return buckets_[static_cast<size_t>(bucket)].size(); }

 private:
  std::vector<std::vector<std::unique_ptr<Entry>>> buckets_;
};

}  // namespace lw::transport
