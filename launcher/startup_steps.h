// The steps of the start-up that other parts of the launcher provide, gathered in one place so that the
// application object can run with the real ones or with stand-ins (tests, a test host). Each member is
// a one-line contract; DefaultStartupSteps() fills every member.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "launcher/base/code_trust.h"
#include "launcher/wizard/dlg_acco.h"
#include "platform/status.h"
#include "platform/types.h"
#include "platform/ui.h"

namespace lw::launcher {

class CLumowinApp;

struct StartupSteps {
  // 1 when the open file carries a valid signature of the expected signer, else 0; reports the identity
  // of what was read, so that the loader can tell afterwards that it loads that very file.
  std::function<i32(int fd, const std::string& full_path, VerifiedFileId* id)> verify_signature_fd;
  // Non-zero when the maker's web site answers; else 0 and a reason (possibly empty).
  std::function<i32(std::string* reason)> check_internet;
  // Pending updates in the current folder; never fail.
  std::function<void()> run_auto_update;
  std::function<void()> run_update_step;
  // Appends one line to the install trace.
  std::function<void(const std::string& line)> install_trace;
  // Starts the DNS, folder/USB and LAN scan threads (in that order); they run until the process ends.
  std::function<void(CLumowinApp& app)> start_scan_threads;
  // Shows a page dialog modally and returns its close value. With `scan_status`, the scan-status feeder
  // serves the dialog while it is open, and the call returns only once the install worker the page
  // started has ended; that worker may set app.m_strStartProgram.
  std::function<i32(CLumowinApp& app, const plat::PageRequest& page, bool scan_status)> run_page;
  // Starts the page-request worker for a wizard page's request; the worker owns it.
  RequestStarter start_page_request;
  // Deletes the start-up error record file when it has grown too large (before PosInit).
  std::function<void()> trim_error_file;
  // Appends one start-up error record (command line, final status, the engine's two messages).
  std::function<void(const std::string& cmdline, i32 final_status, const std::string& msg1,
                     const std::string& msg2)>
      write_error_record;
  // The error dialog of a failed engine start.
  std::function<void(const std::string& msg1, const std::string& msg2)> show_error_dialog;
  // The 100 ms pause of the wait for the folder pass.
  std::function<void(i32 ms)> sleep_ms;
  // Starts a program by absolute path with arguments; a failure carries the reason.
  std::function<plat::Status(const std::string& path, const std::vector<std::string>& args, pid_t* pid)> spawn;
  // Starts exactly the program open at `fd` (the file that was checked) in `folder`; `path` names it.
  std::function<plat::Status(int fd, const std::string& path, const std::vector<std::string>& args,
                             const std::string& folder, pid_t* pid)>
      spawn_open_file;
  // Test hosts only (empty otherwise): runs between the check of a module and its loading.
  std::function<void(const std::string& path)> between_check_and_load;
};

// The real steps where they exist, and stand-ins for those still to come (named in startup_steps.cc).
StartupSteps DefaultStartupSteps(plat::Ui& ui);

}  // namespace lw::launcher
