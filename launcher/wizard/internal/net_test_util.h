// What the wizard's network tests share: a fixture with a store-like listener, a context pointing at it
// with test limits, and records as the hex the fixture serves.
#pragma once

#include <string>

#include "launcher/wizard/install_net.h"
#include "records/client/qorn_lib_client.h"

namespace lw::launcher::testing {

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string RecordHex(records::QornLibClient& r) {
  return Hex(std::string(reinterpret_cast<const char*>(r.GetTxBuffer()), static_cast<size_t>(r.GetTxLength())));
}

// Limits that only end a test that has already failed: a loaded machine may take seconds for a TLS
// handshake with the fixture, so a test that wants a limit reached sets its own, short one.
inline InstallNet TestLimits(InstallNet net) {
  net.check_limits = {0, 60000, 0};
  net.probe_limits = {20000, 60000, 0};
  net.download_limits = {0, 120000, 20};
  return net;
}

}  // namespace lw::launcher::testing
