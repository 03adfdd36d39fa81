// DNS SRV look-ups on the machine's own domain, through the system resolver with a state made per call
// (so that threads never share one).
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"
#include "platform/types.h"

namespace plat {

struct SrvRecord {
  u16 priority = 0;
  u16 weight = 0;
  u16 port = 0;
  std::string target;  // without the final dot; "." stays "."
};

// The machine's DNS domain: the host name after its first dot; else the resolver's default domain
// (its "domain" line, else the first "search" entry, or LOCALDOMAIN). Empty when there is none or it is
// longer than 99 characters.
std::string DnsDomain();
// The rule of DnsDomain for a given host name and resolver domain.
std::string DnsDomainOf(const std::string& host_name, const std::string& resolver_domain);

// SRV records of `name` in the order of the answer. A name that does not exist or has no records gives
// none and ok; a failed query gives an error.
Status QuerySrv(const std::string& name, std::vector<SrvRecord>* records);

// Reads the SRV records (type 33) of the answer section of a DNS message; other types are skipped.
// False when the message cannot be read (nothing is added then).
bool ParseSrvAnswer(const u8* message, size_t length, std::vector<SrvRecord>* records);

}  // namespace plat
