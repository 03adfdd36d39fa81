// The scan-status feeder: while the wizard is up, turns the found list into one status text for the
// page and hands it over whenever it changes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "launcher/wizard/work_pos.h"
#include "platform/types.h"

namespace lw::launcher {

class DlgAcco;

struct FeederSources {
  FoundList* found = nullptr;
  DnsScanState* dns = nullptr;
  const std::atomic<i32>* folder_count = nullptr;
  // True while a kit's drive root is still a removable drive.
  std::function<bool(const std::string& root)> is_removable;
  i32 first_wait_ms = 1000;
  i32 pass_ms = 500;
};

// The status text of one pass ("PgmCall|{ \"Text\":\"Scanning\"...}"). Kit entries whose drive has
// gone are set to kind 1 on the way.
std::string ScanStatusText(const FeederSources& sources);

// Queues "Getting Ready" after the first wait, then the status text as the dialog's current call
// whenever it changes, every pass until `stop`. A begun pass finishes; none starts after the stop.
// Null dialog: returns 0 at once.
i32 ScanStatusThread(DlgAcco* dialog, const FeederSources& sources, std::stop_token stop);

}  // namespace lw::launcher
