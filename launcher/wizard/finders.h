// The finders that fill the found list while the wizard is up: servers announced by DNS SRV records in
// the machine's domain, local folders that already hold an installed engine, and install kits on
// removable drives. (The LAN finder is elsewhere.)
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "launcher/wizard/work_pos.h"
#include "platform/dns/srv_resolver.h"
#include "platform/drive_table.h"
#include "platform/status.h"

namespace lw::launcher {

inline constexpr const char* kSrvService = "_tavelinpos._tcp.";
inline constexpr const char* kEngineFileName = "lumo.dll";

using SrvQuery = std::function<plat::Status(const std::string& name, std::vector<plat::SrvRecord>* records)>;

// Queries "_tavelinpos._tcp." + domain and lists one DNS entry per SRV record (target "." means no
// service and is skipped); sets the done flag whatever happened.
void DnsScan(FoundList& found, DnsScanState& dns, const std::string& domain, const SrvQuery& query);

// Lists a folder entry for every "<root>/Tavelin*" directory (any case, in name order) whose "Pos"
// folder holds the engine. Returns the number of candidates, or -1 when there were none.
i32 FolderScan(FoundList& found, const std::string& system_root);

// One pass of the USB scan. A removable drive not yet examined is read for a kit file and marked; a
// drive that is no longer removable loses its mark, so a kit inserted later is read.
class UsbScanner {
 public:
  void Pass(FoundList& found, const plat::DriveTable& drives);

 private:
  std::set<std::string> examined_;
};

struct FinderConfig {
  std::string system_root;
  std::string mountinfo_file;
  std::string sys_block_dir;
  i32 usb_period_ms = 3000;  // pause between USB passes
};

// Starts the DNS scan thread and the folder/USB scan thread; they end with the process. The folder
// pass stores its result in *folder_count (which must live as long as the process).
void StartFinderThreads(const FinderConfig& config, std::atomic<i32>* folder_count);

}  // namespace lw::launcher
