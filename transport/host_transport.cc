/*
 * Connects the client transact to its host object: the road registered here finds the QornLibHost
 * behind a records host and hands the call on. RegisterHostTransport must run before such calls
 * can arrive. The definition and e-mail roads sit in atomics, so they can be swapped while other
 * threads read them.
 */
#include "transport/host_transport.h"

#include <atomic>

#include "transport/host_road.h"
#include "transport/mail_sink.h"
#include "transport/qorn_lib_host.h"

namespace lw::transport {
namespace {

class TcpHostRoad final : public HostRoad {
 public:
  i32 Transact(records::QornLibHostDescription* host, records::QornLibClient* client,
               records::QornLibErrorBlock* status, records::QornLibRequestAddress* address) override {
    QornLibHost* own = QornLibHost::FromRecordsHost(host);
    if (!own) {
      if (status) status->SetLogicalError(records::QornLibErrorBlock::kNoHost);
      return 0;
    }
    return own->Transact(client, status, address);
  }
  bool TraceOn(const records::QornLibHostDescription* host) override {
    QornLibHost* own = QornLibHost::FromRecordsHost(const_cast<records::QornLibHostDescription*>(host));
    return own && (own->GetFlags() & QornLibHost::kFlagTrace);
  }
};

std::atomic<DefinitionRoad> g_definition{nullptr};
std::atomic<EmailRoad> g_email{&MailHostRoad};

}  // namespace

void RegisterHostTransport() {
  static TcpHostRoad* road = new TcpHostRoad;  // registered for the rest of the process
  // A repeated call finds its own road in place and does nothing; if another road was set
  // meanwhile, this one is put back.
  if (GetHostRoad() != road) SetHostRoad(road);
}

DefinitionRoad SetDefinitionRoad(DefinitionRoad road) { return g_definition.exchange(road); }
DefinitionRoad GetDefinitionRoad() { return g_definition.load(); }
EmailRoad SetEmailRoad(EmailRoad road) { return g_email.exchange(road); }

namespace internal {
EmailRoad GetEmailRoad() { return g_email.load(); }
}  // namespace internal

}  // namespace lw::transport
