// The watch list: the 21st header chains a block, a header whose address changed is no longer watched
// (and its entry is freed), refreshing, unwatching and clearing.
#include "exchange/request/request_watch_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "exchange/request/request_memory.h"

namespace lw::exchange {
namespace {

TEST(RequestWatchList, ChainsBlocksAndForgetsAHeaderThatChanged) {
  std::vector<u8*> headers;
  for (u32 i = 0; i < 21; ++i) {
    u8* h = AllocateRequestHeader();
    request::StoreWord(h, request::kAddressAt, 100 + i);
    request::StoreWord(h, 40, 7000 + i);
    headers.push_back(h);
  }
  RequestWatchList list;
  for (u32 i = 0; i < 20; ++i) EXPECT_EQ(list.Watch(headers[i], 1000), 7000 + i) << "returns the identity word";
  EXPECT_EQ(list.BlockCount(), 1);
  list.Watch(headers[20], 1000);
  EXPECT_EQ(list.BlockCount(), 2) << "the 21st chains a block";
  EXPECT_EQ(list.IsWatched(headers[20]), 1);
  EXPECT_GT(list.ExpiryOf(headers[20]), 0u);

  // The slot now holds another request: the stale entry is freed, the header is not watched.
  request::StoreWord(headers[3], request::kAddressAt, 999);
  EXPECT_EQ(list.IsWatched(headers[3]), 0);
  EXPECT_EQ(list.WatchedCount(), 20);
  EXPECT_EQ(list.ExpiryOf(headers[3]), 0u);
  // So is a changed identity word; watching again takes the header as it is now.
  request::StoreWord(headers[4], 40, 1);
  EXPECT_EQ(list.IsWatched(headers[4]), 0);
  EXPECT_EQ(list.Watch(headers[4], 10), 1u);
  EXPECT_EQ(list.IsWatched(headers[4]), 1);
  // Freed entries are reused before a block is chained.
  list.Watch(headers[3], 10);
  EXPECT_EQ(list.BlockCount(), 2);
  EXPECT_EQ(list.WatchedCount(), 21);

  list.Unwatch(headers[0]);
  EXPECT_EQ(list.IsWatched(headers[0]), 0);
  EXPECT_EQ(list.IsWatched(nullptr), 0);
  list.Clear();
  EXPECT_EQ(list.WatchedCount(), 0);
  EXPECT_EQ(list.BlockCount(), 1);
  EXPECT_EQ(list.IsWatched(headers[20]), 0);
  for (u8* h : headers) FreeRequestHeader(h);
}

}  // namespace
}  // namespace lw::exchange
