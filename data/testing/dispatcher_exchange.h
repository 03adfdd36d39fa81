// The query exchange as tests stand it in: a registered exchange road whose request objects hand each
// request to the data-server fixture's dispatcher in this process, and a billboard for the process, so
// that requests bound to no host (definitions by name, fragments) find their road.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/shared/jovp_index.h"
#include "records/client/qorn_lib_client.h"
#include "tools/data_server/dispatch/sqlite_dispatcher.h"
#include "transport/exchange_road.h"

namespace lw::data::testing {

class DispatcherExchange final : public transport::ExchangeRoad {
 public:
  explicit DispatcherExchange(data_server::SqliteDispatcher* dispatcher) : dispatcher_(dispatcher) {
    previous_ = transport::SetExchangeRoad(this);
    foundation::JovpIndex::SetSlot(foundation::JovpIndex::kSlotBillboard, reinterpret_cast<uintptr_t>(&billboard_));
  }
  ~DispatcherExchange() {
    foundation::JovpIndex::SetSlot(foundation::JovpIndex::kSlotBillboard, 0);
    transport::SetExchangeRoad(previous_);
  }
  DispatcherExchange(const DispatcherExchange&) = delete;
  DispatcherExchange& operator=(const DispatcherExchange&) = delete;

  transport::ExchangeRequest* Acquire(lw::exchange::QueryExchangeBillboard*) override {
    if (refuse.load()) return nullptr;
    return new Request(this);
  }

  std::atomic<bool> refuse{false};
  std::atomic<bool> answerQerr{false};

 private:
  class Request final : public transport::ExchangeRequest {
   public:
    explicit Request(DispatcherExchange* owner) : owner_(owner) {}
    void BindClient(records::QornLibClient*) override {}
    void SetEnvironment(u32) override {}
    records::QornLibClient* Buffer() override { return &buffer_; }
    void SetDeadline(time_t) override {}
    void SetQueueWord(uintptr_t) override {}
    void Execute(const char*) override {
      std::vector<unsigned char> request(buffer_.GetTxBuffer(), buffer_.GetTxBuffer() + buffer_.GetTxLength());
      if (owner_->answerQerr.load()) {
        reply_ = {'Q', 'E', 'R', 'R', 8, 0, 0, 0};
      } else {
        owner_->dispatcher_->Answer(request, &reply_);
      }
    }
    records::QornLibClient* MultiPartReply() override { return nullptr; }
    records::ByteRange LocatedReply() override { return records::ByteRange(reply_.data(), reply_.size()); }
    records::QornLibClient* TakeOwnedReply() override { return nullptr; }
    void Release() override { delete this; }

   private:
    DispatcherExchange* owner_;
    records::QornLibClient buffer_;
    std::vector<unsigned char> reply_;
  };

  data_server::SqliteDispatcher* dispatcher_;
  transport::ExchangeRoad* previous_ = nullptr;
  u64 billboard_ = 0;  // never read: the road only needs the process to have one
};

}  // namespace lw::data::testing
