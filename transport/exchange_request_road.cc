#include "transport/exchange_request_road.h"

#include <memory>

#include "exchange/billboard/billboard.h"
#include "exchange/request/query_exchange_request.h"

namespace lw::transport {
namespace {

class MallRequest final : public ExchangeRequest {
 public:
  explicit MallRequest(std::unique_ptr<exchange::QueryExchangeRequest> request) : request_(std::move(request)) {}
  void BindClient(records::QornLibClient* client) override { request_->BindClient(client); }
  void SetEnvironment(u32 environment) override { request_->SetEnvironment(environment); }
  records::QornLibClient* Buffer() override { return &request_->Record(); }
  void SetDeadline(time_t utc) override { request_->SetDeadline(0, utc); }
  void SetQueueWord(uintptr_t queueWord) override { request_->SetQueueWord(static_cast<u32>(queueWord)); }
  // The result is in the reply: a failed request leaves a "QERR" reply that Transact installs.
  void Execute(const char* name) override { (void)request_->Execute(name); }
  records::QornLibClient* MultiPartReply() override { return nullptr; }
  records::ByteRange LocatedReply() override { return request_->MainReply(); }
  // The side reply of the server, as a reply object of its own that the client keeps (and frees with
  // its Clear); taken once.
  records::QornLibClient* TakeOwnedReply() override {
    if (ownedTaken_) return nullptr;
    ownedTaken_ = true;
    const records::ByteRange side = request_->SideReply();
    if (side.empty()) return nullptr;
    auto owned = std::make_unique<records::QornLibClient>();
    owned->SetReply(side.data(), static_cast<i32>(side.size()));
    return owned.release();
  }
  void Release() override { delete this; }

 private:
  std::unique_ptr<exchange::QueryExchangeRequest> request_;
  bool ownedTaken_ = false;
};

class MallRoad final : public ExchangeRoad {
 public:
  ExchangeRequest* Acquire(exchange::QueryExchangeBillboard* billboard) override {
    if (billboard == nullptr || billboard != exchange::QueryExchangeBillboard::GetProcessBillboard()) return nullptr;
    std::unique_ptr<exchange::QueryExchangeRequest> request = exchange::QueryExchangeRequest::Acquire(billboard);
    if (!request) return nullptr;
    return new MallRequest(std::move(request));
  }
};

}  // namespace

ExchangeRoad* BuiltInExchangeRoad() {
  static MallRoad road;
  return &road;
}

}  // namespace lw::transport
