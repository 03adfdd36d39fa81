// Stand-in start-up steps for the test host program (lumowin_testhost), driven by a plan file so that
// process-level tests can run the launcher's real start-up against scripted peers. The product program
// never calls this: its steps and names cannot be changed from the environment.
//
// LUMO_TEST_STEPS names a file of "key=value" lines:
//   untrusted=<file name>      the signature check answers 0 for files of that name (repeatable),
//                              1 for every other file; the launcher's own modules are judged the
//                              same way (without a plan they face the real check)
//   internet_fail=<n>          the first n internet checks fail (-1: all); internet_reason=<text>
//   folder_scan_count=<n>      the value the folder pass reports ...
//   folder_scan_after_ms=<ms>  ... once this much pause time has passed (absent: never reports)
//   start_program=<path>       the install wizard leaves this program to start
//   computername=<name>, user=<name>   the names the path variables see (raw, before the safe form)
//   real_scans=1               the real DNS, folder and USB finders run (folder_scan_* are then unused)
//   real_internet=1            the real internet check runs (internet_* are then unused)
//   real_requests=1            page requests (logins, installs) run for real after they are logged
//   web_site_host=<host>       the setting of that name
//   usb_scan_period_ms=<ms>    ... with this pause between USB passes
//   system_root=<dir>, mountinfo_file=<path>, sys_block_dir=<dir>   the settings of those names
// Page requests the wizard starts are logged ("page_request") and, without real_requests, dropped.
// LUMO_TEST_STEPS_LOG names a file that receives one JSON line per step call.
// Fault seams, with or without a plan:
//   LUMO_TEST_EXCHANGE_BEFORE_LOAD=<a>:<b>   the folders a and b change places once, after the first
//                                            module was checked and before it is loaded
//   LUMO_TEST_KILL_AT_REPLACE=<name>         the process kills itself when the update copy for a target of
//                                            that name is complete and not yet in place
#pragma once

#include "launcher/path_variables.h"
#include "launcher/startup_steps.h"

namespace lw::launcher {

// Replaces the steps that the plan drives; leaves the others as they are. No-op without LUMO_TEST_STEPS.
void ApplyTestHostSteps(StartupSteps* steps, HostNames* names);

}  // namespace lw::launcher
