/*
 * Fills a caller's record with a search or a program announcement, and supplies the build time,
 * tick and address text that go with them.
 */
#include "launcher/discovery/discovery_wire.h"

#include <time.h>
#include <unistd.h>

#include <charconv>

#include "platform/clock.h"
#include "records/client/qorn_lib_client.h"

namespace lw::launcher {

const char* DiscoveryBuildDateTime() { return __DATE__ " " __TIME__; }

u32 MonotonicTickMs() { return plat::TickCountMs(); }

void MakeSearchRecord(records::QornLibClient* out, u32 tick, const std::string& instance_id) {
  out->Clear();
  out->StartRecord("SRCH");
  out->AddLong(kFieldTick, tick != 0 ? tick : 30202u);
  out->AddCString(kFieldInstanceId, instance_id.c_str());
}

void MakeDefaultProgramRecord(records::QornLibClient* out) {
  out->Clear();
  out->StartRecord("PROG");
  out->AddLong(kFieldProgram, 1);
  out->AddCString(kFieldBuildDate, DiscoveryBuildDateTime());
  out->AddLong(kFieldProcessId, static_cast<u32>(getpid()));
}

std::string DottedAddress(u32 address) {
  // Four octets of up to three digits plus three dots take 15 characters at most; no NUL is
  // written, as the length comes from p.
  char text[16];
  char* p = text;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) *p++ = '.';
    auto r = std::to_chars(p, text + sizeof text, (address >> (8 * octet)) & 255u);
    p = r.ptr;
  }
  return std::string(text, static_cast<size_t>(p - text));
}

}  // namespace lw::launcher
