/*
 * Finds a hardware address, formats it and keeps it for the whole process. GetMacAddress returns
 * the kept text if there is one; otherwise it asks the adapter list, then the fallback texts, and
 * publishes the result with one atomic exchange. Replaced sources take effect only while no
 * address is kept, so a test must also forget the old one. FindPhysicalAddressLine works on its
 * own, on text the caller supplies.
 */
#include "foundation/system/machine_address.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <strings.h>

namespace lw::foundation {

namespace {

// Owns the published buffer. Once set, it changes only through ForgetMacAddress, so callers may
// hold the pointer without a lock.
std::atomic<const char*> g_address{nullptr};
MacAddressSources g_sources;  // test replacements; empty members mean the real sources

constexpr int kMaxAdapters = 1000;

bool AddressFromAdapters(char out[18]) {
  std::vector<plat::AdapterInfo> adapters;
  plat::Status s = g_sources.list_adapters ? g_sources.list_adapters(&adapters) : plat::ListIpv4Adapters(&adapters);
  if (!s.ok()) return false;
  int walked = 0;
  for (const plat::AdapterInfo& a : adapters) {
    if (++walked > kMaxAdapters) break;
    // The size test comes first, so an empty address is never indexed.
    if (a.hardware_address.size() == 6 && a.hardware_address[0] != 0) {
      FormatMacAddress(a.hardware_address.data(), out);
      return true;
    }
  }
  return false;
}

// "aa:bb:cc:dd:ee:ff" (or with '-') into 6 bytes.
bool ParseHexPairs(std::string_view text, u8 bytes[6]) {
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    char hi = text[3 * i], lo = text[3 * i + 1];
    if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo))) return false;
    if (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-') return false;
    auto v = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10); };
    // Each digit gives 4 bits: "3F" becomes 3 << 4 | 15 = 63.
    bytes[i] = static_cast<u8>(v(hi) << 4 | v(lo));
  }
  return true;
}

// Unlike the adapter search, this accepts a first byte of 0 as long as another byte is not, so an
// address starting 00-1A can still be found here.
bool AddressFromFallback(char out[18]) {
  std::vector<std::string> texts =
      g_sources.fallback_addresses ? g_sources.fallback_addresses() : plat::ReadSysfsHardwareAddresses();
  for (const std::string& t : texts) {
    u8 bytes[6];
    if (!ParseHexPairs(t, bytes)) continue;
    bool all_zero = true;
    for (u8 b : bytes) all_zero = all_zero && b == 0;
    if (all_zero) continue;  // loopback and unconfigured interfaces
    FormatMacAddress(bytes, out);
    return true;
  }
  return false;
}

}  // namespace

void FormatMacAddress(const u8 bytes[6], char out[18]) {
  std::snprintf(out, 18, "%2.2X-%2.2X-%2.2X-%2.2X-%2.2X-%2.2X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
}

bool FindPhysicalAddressLine(const char* text, char out[18]) {
  if (text == nullptr) return false;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    // Only one line-end character is dropped. A CR LF pair therefore leaves an empty line between
    // two real ones, which the blank test skips.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    // The length test must come first: the view has no terminator of its own, so a short line
    // would be compared on into the next.
    if (line.size() < 16 || strncasecmp(line.data(), "physical address", 16) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t");
    if (b == std::string_view::npos) continue;
    value = value.substr(b, e - b + 1);
    // A line with a value of another length does not end the search; a later adapter's line may
    // still match.
    if (value.size() != 17) continue;
    std::memcpy(out, value.data(), 17);
    out[17] = '\0';
    return true;
  }
  return false;
}

const char* GetMacAddress() {
  const char* kept = g_address.load(std::memory_order_acquire);
  if (kept) return kept;
  char found[18];
  if (!AddressFromAdapters(found) && !AddressFromFallback(found)) return nullptr;
  char* mine = new char[20];
  std::memcpy(mine, found, 18);
  const char* expected = nullptr;
  // On failure the exchange loads the winner's pointer into expected, so all racing threads return
  // the same buffer.
  if (!g_address.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    delete[] mine;  // another thread published first; its buffer is the one that lives
    return expected;
  }
  return mine;
}

namespace testing {

void SetMacAddressSources(const MacAddressSources* sources) {
  g_sources = sources ? *sources : MacAddressSources();
}

void ForgetMacAddress() { delete[] g_address.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace testing

}  // namespace lw::foundation
