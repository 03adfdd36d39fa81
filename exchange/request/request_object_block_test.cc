// The block of a thread's last request object, kept for its next: what the sanitizer builds check here
// is that every block is released once, by the operator it came from.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "exchange/request/query_exchange_request.h"

namespace lw::exchange {

TEST(RequestObjectBlock, KeptBlocksAreReleasedOnceWhateverDeletesThem) {
  // Kept by a thread that ends: freed with it (the leak checker sees a block left behind).
  std::thread([] {
    auto request = std::make_unique<QueryExchangeRequest>(nullptr);
    request.reset();
  }).join();
  // Deleted as code built against an earlier header deletes it, through the global operator: the block
  // (here the one this thread kept) is the global operator new's.
  auto kept = std::make_unique<QueryExchangeRequest>(nullptr);
  kept.reset();
  QueryExchangeRequest* request = new QueryExchangeRequest(nullptr);
  request->~QueryExchangeRequest();
  // The mismatch is the point: the compiler is told so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  ::operator delete(request);
#pragma GCC diagnostic pop
  // A kept block of another size (a class derived from the request's) is never handed out for it.
  void* other = QueryExchangeRequest::operator new(sizeof(QueryExchangeRequest) + 64);
  QueryExchangeRequest::operator delete(other, sizeof(QueryExchangeRequest) + 64);
  void* again = QueryExchangeRequest::operator new(sizeof(QueryExchangeRequest));
  EXPECT_NE(again, other);
  QueryExchangeRequest::operator delete(again, sizeof(QueryExchangeRequest));
}

}  // namespace lw::exchange
