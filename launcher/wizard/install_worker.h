// The install worker: makes a lane ready to run from the entry the user picked. Server lanes get their
// control files, the maker's kit and the site's files in the install folder; a USB kit names the folder
// it installs into. The program to start is named for the start-up, which checks it before starting.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "launcher/wizard/install_net.h"
#include "launcher/wizard/work_pos.h"

namespace lw::launcher {

class DlgAcco;

struct InstallWork {
  const InstallNet* net = nullptr;  // downloads and the trace
  DlgAcco* dialog = nullptr;        // issue lines of the downloads; may be null
  std::string install_folder;       // the page's choice; the worker ends it with "/"
  std::string system_root;
  std::string head_office_host;
  std::string kit_url;              // the maker's kit (https from the web site)
  std::function<void(const std::string& text)> progress;  // page texts
  std::function<void(const std::string& issue)> issue;    // issue lines of our own
  std::function<size_t()> issue_count;
  // A message box on the user-interface thread; the worker waits for the answer (true: OK).
  std::function<bool(const std::string& text, bool ok_cancel)> ask;
  std::function<void()> close_dialog;                     // empty: no dialog to close
  std::function<bool()> dialog_open;                      // empty: open while close_dialog is set
  std::function<void(const std::string& folder)> enter_folder;  // the kit's folder becomes current
  std::function<std::time_t()> now;
  // Mount points of the removable drives now; no install goes there (empty: none known).
  std::function<std::vector<std::string>()> removable_roots;
};

struct InstallResult {
  i32 status = 0;
  std::string start_program;  // empty: unchanged
  std::string start_folder;   // the folder start_program must stand in when it is started
  std::string install_folder; // as the worker left it (with "/")
};

InstallResult RunInstall(WorkPos& entry, InstallWork& work);

}  // namespace lw::launcher
