// RequestWatchList: request headers a thread keeps an eye on (say, requests it handed to another process),
// each with a copy of the header's address and identity word as they were when watching began. A
// header whose address has changed since is a new request in a reused slot: asking about it frees the
// stale entry. Entries live in chained blocks of 20, so the list grows without moving entries. The
// expiry of each entry is only recorded; the owner decides what to do with it. One thread owns a list.
#pragma once

#include <memory>

#include "exchange/request/request_header.h"
#include "platform/types.h"

namespace lw::exchange {

class RequestWatchList {
 public:
  static constexpr int kBlockEntries = 20;

  RequestWatchList();
  ~RequestWatchList();
  RequestWatchList(const RequestWatchList&) = delete;
  RequestWatchList& operator=(const RequestWatchList&) = delete;

  // Watches `header` (refreshing its copy when it is watched already) until `timeout_ms` from now;
  // returns the header's identity word (offset 40).
  u32 Watch(const u8* header, u32 timeout_ms);
  // 1 when `header` is watched and still carries the address and identity word it had; an entry whose
  // header changed is freed, and 0 is the answer.
  i32 IsWatched(const u8* header);
  void Unwatch(const u8* header);
  // Forgets every entry and the chained blocks.
  void Clear();

  // When the entry of `header` expires (milliseconds of the monotonic clock), 0 when not watched.
  u64 ExpiryOf(const u8* header) const;
  int BlockCount() const;
  int WatchedCount() const;

 private:
  struct Entry {
    const u8* header = nullptr;  // null: free
    ExchangeAddress address;     // the header's address as it was watched
    u64 expiry_ms = 0;
    u32 identity_word = 0;  // the header's word at offset 40
  };
  struct Block {
    Entry entries[kBlockEntries];
    std::unique_ptr<Block> next;
  };

  Entry* Find(const u8* header) const;
  static void Fill(Entry* e, const u8* header, u32 timeout_ms);

  std::unique_ptr<Block> first_;
};

}  // namespace lw::exchange
