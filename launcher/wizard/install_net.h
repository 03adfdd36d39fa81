// What the wizard's network workers are handed: the two hosts of the maker, the time limits, the trace,
// the found list and the wizard's choice. The application fills one at start-up; tests fill their own
// (fixture ports, short limits).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/work_pos.h"
#include "platform/http/http_client.h"
#include "platform/types.h"

namespace lw::launcher {

inline constexpr u64 kDefaultDownloadCap = u64{4} << 30;

struct InstallNet {
  std::string web_site_host;
  u32 web_site_port = 443;
  std::string head_office_host;
  // Ports a server named without a scheme is probed on, in order.
  std::vector<u32> probe_ports = {8099, 8095};
  plat::HttpLimits check_limits{0, 60000, 0};     // internet check, login, register
  plat::HttpLimits probe_limits{10000, 60000, 0};  // a probe waits at most 10 s for the connection
  plat::HttpLimits download_limits{0, 0, 60};      // a download may take long, but never stall
  // The files of one install together never pass this many bytes (setting InstallDownloadLimit).
  u64 download_cap = kDefaultDownloadCap;
  // Free bytes on the file system of an open file; empty: asked of the file system. Tests set it.
  std::function<u64(int fd)> free_bytes;
  // One line to the install trace, already masked by the caller.
  std::function<void(const std::string& line)> trace;
  FoundList* found = nullptr;
  InstallChoice* choice = nullptr;
  // Starts the install worker for an entry of the found list (empty: nothing starts).
  std::function<void(WorkPos* entry)> start_install;
};

// The User-Agent header lines: the build date and time in parentheses (check, probe, downloads), and
// the date alone (login and register).
std::string UserAgentWithTime();
std::string UserAgentDateOnly();

inline constexpr const char* kRecordMediaType = "application/vnd.tavelin.qorn";

// Bodies taken as records are held whole; beyond this size there is no record.
inline constexpr size_t kMaxRecordBody = 64u << 20;

}  // namespace lw::launcher
