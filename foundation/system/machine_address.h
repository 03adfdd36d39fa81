// The hardware address of this machine as text, found once per process. Safe to call from any thread:
// threads that look at the same moment may each compute the address, one result is published
// atomically and the others are dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/adapters.h"
#include "platform/types.h"

namespace lw::foundation {

// "XX-XX-XX-XX-XX-XX" (17 upper-case hexadecimal characters) in a buffer that lives until the process
// ends, or null when no address was found; after a null result the next call looks again.
// Sources in order: the first IPv4 adapter whose hardware address is 6 bytes with a first byte other
// than 0; else the first interface address in sysfs that is 6 bytes and not all zero.
const char* GetMacAddress();

// Reads the "physical address" lines of a tool's adapter listing: lines are cut at CR or LF and trimmed
// on the left; the first line whose first 16 characters are "physical address" (any case) and whose text
// after the first ':' is, trimmed, exactly 17 characters gives that text. Returns false when none does.
bool FindPhysicalAddressLine(const char* text, char out[18]);

// Formats 6 bytes as "XX-XX-XX-XX-XX-XX" into out (18 bytes with the NUL).
void FormatMacAddress(const u8 bytes[6], char out[18]);

// Test seams: replace where the address comes from (null members keep the real source), and forget a
// found address so that the next call looks again (pointers returned before become invalid).
struct MacAddressSources {
  std::function<plat::Status(std::vector<plat::AdapterInfo>*)> list_adapters;
  std::function<std::vector<std::string>()> fallback_addresses;
};

}  // namespace lw::foundation
