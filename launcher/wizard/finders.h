// The finders that fill the found list while the wizard is up: servers announced by DNS SRV records in
// the machine's domain, local folders that already hold an installed engine, and install kits on
// removable drives, and servers heard on the LAN through the discovery service.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "launcher/wizard/install_net.h"
#include "launcher/wizard/server_request.h"
#include "launcher/wizard/work_pos.h"
#include "platform/dns/srv_resolver.h"
#include "platform/drive_table.h"
#include "platform/status.h"

namespace lw::records {
class QornLibClient;
}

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

// The LAN finder's memory between passes. Entries it lists are never removed, so it lists at most
// 256: a host that sends from many forged addresses cannot grow the page without bound.
inline constexpr i32 kMaxLanEntries = 256;
struct LanScanState {
  i32 heard_count = 0;  // records in the snapshot last walked
  i32 listed = 0;       // entries this finder added
  bool full_traced = false;
};

// Probes a server named by its address; above 0 when it answered.
using ServerProbe = std::function<i32(const ServerRequest& request)>;

// One pass of the LAN finder over a snapshot of the discovery service (an "ARAY" record of `count`
// records). The snapshot is walked whenever its count differs from the last walk (the service's stores
// are trimmed, so a count that stops growing can still hide new servers). Every record whose field 200
// is dotted IPv4 text (the descriptions of program records) names a server; one not listed yet is
// probed outside any lock and listed as a network entry, or as "not available" when the probe failed.
void LanScanPass(FoundList& found, LanScanState& state, records::QornLibClient* snapshot, i32 count,
                 const ServerProbe& probe, const std::function<void(const std::string& line)>& trace);

// Starts the discovery service (announcing this program) and then, once a second for the life of the
// process, takes its snapshot and runs a pass into net.found. `net` must live as long as the process.
void StartLanScanThread(const InstallNet* net);

}  // namespace lw::launcher
