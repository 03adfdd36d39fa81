#include "transport/exchange_request_road.h"

#include <memory>
#include <new>

#include "exchange/billboard/billboard.h"
#include "exchange/request/query_exchange_request.h"

namespace lw::transport {
namespace {

// One request of the road. The request object is the exchange's, ended at Release; the road's object
// around it is kept by its thread for the next request (see TakeRoadRequest), so that a request sent
// through the road costs no allocation of the road's own.
class MallRequest final : public ExchangeRequest {
 public:
  MallRequest() = default;
  ~MallRequest() { End(); }
  MallRequest(const MallRequest&) = delete;
  MallRequest& operator=(const MallRequest&) = delete;

  void Start(std::unique_ptr<exchange::QueryExchangeRequest> request, bool* kept_busy) {
    request_ = std::move(request);
    ownedTaken_ = false;
    keptBusy_ = kept_busy;
  }
  // Gives the road object back: to its thread when it is the kept one, else freed.
  void GiveBack() {
    End();
    if (keptBusy_ != nullptr) {
      *keptBusy_ = false;
    } else {
      delete this;
    }
  }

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
  void Release() override { GiveBack(); }

 private:
  void End() { request_.reset(); }

  std::unique_ptr<exchange::QueryExchangeRequest> request_;
  bool* keptBusy_ = nullptr;  // the thread's flag for its kept object; null for one of its own
  bool ownedTaken_ = false;
};

// Set once this thread's kept object has been destroyed (the thread is ending): later requests of the
// thread (from other thread-exit destructors) get objects of their own.
thread_local bool t_kept_gone = false;

struct KeptRoadRequest {
  MallRequest request;
  bool busy = false;
  ~KeptRoadRequest() { t_kept_gone = true; }
};

// A road object for one request: the thread's kept one unless it is in use (a request sent while another
// of the thread is in flight), else one of its own. `kept_busy` is the kept one's flag, null otherwise.
MallRequest* TakeRoadRequest(bool** kept_busy) {
  *kept_busy = nullptr;
  if (!t_kept_gone) {
    thread_local KeptRoadRequest kept;
    if (!kept.busy) {
      kept.busy = true;
      *kept_busy = &kept.busy;
      return &kept.request;
    }
  }
  return new (std::nothrow) MallRequest;
}

class MallRoad final : public ExchangeRoad {
 public:
  ExchangeRequest* Acquire(exchange::QueryExchangeBillboard* billboard) override {
    if (billboard == nullptr || billboard != exchange::QueryExchangeBillboard::GetProcessBillboard()) return nullptr;
    std::unique_ptr<exchange::QueryExchangeRequest> made = exchange::QueryExchangeRequest::Acquire(billboard);
    if (!made) return nullptr;
    bool* kept_busy = nullptr;
    MallRequest* request = TakeRoadRequest(&kept_busy);
    if (request == nullptr) return nullptr;
    request->Start(std::move(made), kept_busy);
    return request;
  }
};

}  // namespace

ExchangeRoad* BuiltInExchangeRoad() {
  static MallRoad road;
  return &road;
}

}  // namespace lw::transport
