/*
 * Finds the machine's DNS domain and looks up SRV records through the system resolver. QuerySrv
 * sends the query and passes the raw answer to ParseSrvAnswer, which walks the answer section and
 * leaves each record's data to ReadSrvData. DnsDomain only gathers the host name and the
 * resolver's domain; the choice between them is made in DnsDomainOf, which touches no system state
 * and so can be tested alone.
 */
#include "platform/dns/srv_resolver.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace plat {

namespace {

constexpr size_t kMaxDomain = 99;
constexpr int kSrvType = 33;

// A resolver state of our own, released on every path.
struct ResState {
  struct __res_state state;
  bool ready = false;
  ResState() {
    std::memset(&state, 0, sizeof state);
    ready = res_ninit(&state) == 0;
  }
  ~ResState() {
    // Only a state that res_ninit set up may be closed.
    if (ready) res_nclose(&state);
  }
};

// One SRV record's data: priority, weight, port, then the target, which may be compressed against the
// whole message and so is expanded from there.
bool ReadSrvData(const ns_msg& msg, const u8* rdata, int rdlen, SrvRecord* r) {
  // Six bytes of numbers and at least one byte of target, the lone zero of the root name.
  if (rdlen < 7) return false;
  r->priority = static_cast<u16>(ns_get16(rdata));
  r->weight = static_cast<u16>(ns_get16(rdata + 2));
  r->port = static_cast<u16>(ns_get16(rdata + 4));
  char target[NS_MAXDNAME];
  if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 6, target, sizeof target) < 0) return false;
  // The root name expands to an empty text; it is kept as "." so that a target is never empty.
  r->target = target[0] ? target : ".";
  return true;
}

}  // namespace

std::string DnsDomainOf(const std::string& host_name, const std::string& resolver_domain) {
  std::string domain;
  size_t dot = host_name.find('.');
  // A dot at the very end, as in "till1.", has no domain after it, so the resolver's domain is
  // used instead.
  if (dot != std::string::npos && dot + 1 < host_name.size()) {
    domain = host_name.substr(dot + 1);
  } else {
    domain = resolver_domain;
  }
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  return domain.size() > kMaxDomain ? std::string() : domain;
}

std::string DnsDomain() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the last zero stays even when a long name is cut
  // without an end mark.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::string resolver_domain;
  auto res = std::make_unique<ResState>();
  if (res->ready) {
    // The first search entry goes before the default domain name, which is read only when the
    // search list is empty.
    if (res->state.dnsrch[0] != nullptr) {
      resolver_domain = res->state.dnsrch[0];
    } else {
      resolver_domain = res->state.defdname;
    }
  }
  return DnsDomainOf(host, resolver_domain);
}

bool ParseSrvAnswer(const u8* message, size_t length, std::vector<SrvRecord>* records) {
  // 65535 is the largest length a DNS message can have over TCP, and it fits the int that
  // ns_initparse takes.
  if (message == nullptr || length > 65535) return false;
  ns_msg msg;
  if (ns_initparse(message, static_cast<int>(length), &msg) != 0) return false;
  // Collected apart and appended at the end, so a fault in a later record leaves the caller's list
  // untouched.
  std::vector<SrvRecord> found;
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return false;
    if (ns_rr_type(rr) != kSrvType) continue;
    SrvRecord r;
    if (!ReadSrvData(msg, ns_rr_rdata(rr), ns_rr_rdlen(rr), &r)) return false;
    found.push_back(std::move(r));
  }
  records->insert(records->end(), found.begin(), found.end());
  return true;
}

Status QuerySrv(const std::string& name, std::vector<SrvRecord>* records) {
  auto res = std::make_unique<ResState>();
  if (!res->ready) return Status::Error("res_ninit failed");
  std::vector<u8> answer(65536);
  int n = res_nquery(&res->state, name.c_str(), ns_c_in, kSrvType, answer.data(), static_cast<int>(answer.size()));
  if (n < 0) {
    // No such name and no data are answers, not failures.
    if (res->state.res_h_errno == HOST_NOT_FOUND || res->state.res_h_errno == NO_DATA) return Status::Ok();
    return Status::Error("SRV query for " + name + " failed");
  }
  // The resolver may report a length larger than the buffer, so n is capped before it is used as a
  // size. A capped value of 65536 is then refused by ParseSrvAnswer.
  if (!ParseSrvAnswer(answer.data(), static_cast<size_t>(n < 65536 ? n : 65536), records)) {
    return Status::Error("SRV answer for " + name + " cannot be read");
  }
  return Status::Ok();
}

}  // namespace plat
