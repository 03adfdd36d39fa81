#include "launcher/startup_steps.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/update/auto_update.h"
#include "launcher/engine_globals.h"
#include "launcher/lumowin_app.h"
#include "launcher/base/settings.h"
#include "launcher/wizard/finders.h"
#include "launcher/wizard/install_runner.h"
#include "launcher/wizard/install_trace.h"
#include "launcher/wizard/internet_check.h"
#include "launcher/wizard/server_login.h"
#include "launcher/wizard/run_wizard.h"
#include "launcher/lumowin_dlg.h"
#include "launcher/startup_error_record.h"
#include "launcher/update/update_step.h"
#include "platform/clock.h"
#include "platform/exe_path.h"
#include "platform/http/http_client.h"
#include "platform/own_module.h"
#include "platform/process_spawn.h"

namespace lw::launcher {

namespace {

InstallRunner& ProcessInstallRunner();

// The wizard's network context for the whole process: page-request workers may outlive the dialog and
// the application object, so it is never freed. Hosts come from the settings when first used.
InstallNet& ProcessInstallNet() {
  static InstallNet* net = [] {
    auto* n = new InstallNet;
    const Settings& settings = GetSettings();
    n->web_site_host = settings.webSiteHost;
    n->head_office_host = settings.headOfficeHost;
    n->download_cap = settings.installDownloadLimit;
    n->found = &TheFoundList();
    n->trace = [](const std::string& line) { InstallTrace(line); };
    n->start_install = [](WorkPos* entry) { ProcessInstallRunner().Start(entry); };
    return n;
  }();
  return *net;
}

// The kit's folder becomes the process's: the trace goes there from now on (named explicitly, so a
// page-request thread's trace line never depends on the folder of the moment), and a start-up that
// goes on without starting the installed program finds the engine and its control files there.
void EnterInstallFolder(const std::string& folder) {
  SetInstallTraceFolder(folder);
  if (::chdir(folder.c_str()) != 0) {
    InstallTrace("Problem, could not make " + folder + " the current folder: " + std::strerror(errno));
  }
}

// The install workers of the process: started by page-request threads, which may outlive the
// application object, so it is never freed.
InstallRunner& ProcessInstallRunner() {
  static InstallRunner* runner = [] {
    const Settings& settings = GetSettings();
    InstallRunnerConfig config;
    config.net = &ProcessInstallNet();
    config.system_root = settings.systemRoot;
    config.head_office_host = settings.headOfficeHost;
    config.kit_url = "https://" + settings.webSiteHost + "/kits/latest/devsorvel.zip";
    config.enter_folder = EnterInstallFolder;
    plat::DriveTable drives(settings.mountInfoFile, settings.sysBlockDir);
    config.removable_roots = [drives] { return drives.RemovableRoots(); };
    return new InstallRunner(std::move(config));
  }();
  return *runner;
}

i32 RunWizardPageFor(plat::Ui& ui, CLumowinApp& app, const plat::PageRequest& page, bool scan_status) {
  const Settings& settings = GetSettings();
  plat::PageRequest request = page;
  request.trusted_origin = "https://" + settings.webSiteHost;
  FeederSources sources;
  sources.found = &TheFoundList();
  sources.dns = &TheDnsScanState();
  sources.folder_count = &g_nFolderScanCount;
  plat::DriveTable drives(settings.mountInfoFile, settings.sysBlockDir);
  sources.is_removable = [drives](const std::string& root) {
    return drives.TypeOf(root) == plat::DriveType::kRemovable;
  };
  // Set on this thread before the page can start any request.
  ProcessInstallNet().choice = &app.m_install;
  ProcessInstallRunner().SetChoice(&app.m_install);
  // Only the install wizard installs; it returns once its install worker has ended.
  InstallRunner* installs = scan_status ? &ProcessInstallRunner() : nullptr;
  i32 close_value = RunWizardPage(ui, request, &app.m_install, app.steps().start_page_request,
                                  scan_status ? &sources : nullptr, installs);
  if (installs != nullptr && !installs->StartProgram().empty()) {
    app.m_strStartProgram = installs->StartProgram();
    app.m_strStartFolder = installs->StartFolder();
  }
  return close_value;
}

// The check of a file the start-up is about to run. The check's own verdict line, on standard output,
// may be a bare code ("Error is: 0x800b0109."); the line on standard error, with the other errors of
// the start, names the file, the reason in words (with that code) and what to do.
i32 CheckForStart(int fd, const std::string& path) {
  plat::Status st = CheckMakersCode(fd, path);
  if (st.ok()) return 1;
  std::fflush(stdout);
  std::fprintf(stderr, "lumowin: %s\n", st.message().c_str());
  return 0;
}

// Without the HTTP module no request is made at all, whatever the network: the reason of a failed
// internet check then names the module, beside the text that blames the connection. Empty when the
// module is loaded.
std::string HttpModuleProblem() {
  if (plat::OwnModuleLoaded(plat::kHttpModuleFileName)) return std::string();
  std::string why;
  // A failed load is not retried: this only reads why the check's own request could not load it.
  (void)plat::OwnModuleEntry(plat::kHttpModuleFileName, "", &why);
  return "\n(the HTTP module was not loaded, so the web site was never asked: " + why + ")";
}

}  // namespace

StartupSteps DefaultStartupSteps(plat::Ui& ui) {
  StartupSteps s;
  s.verify_signature_fd = [](int fd, const std::string& path, VerifiedFileId* id) {
    if (id) *id = CurrentFileId(fd);  // the identity of what the check then reads
    return CheckForStart(fd, path);
  };
  s.check_internet = [](std::string* reason) {
    std::string ignored;
    std::string* out = reason != nullptr ? reason : &ignored;
    i32 up = CheckInternet(ProcessInstallNet(), out);
    if (!up) *out += HttpModuleProblem();
    return up;
  };
  s.run_auto_update = [] { RunAutoUpdate(); };
  s.run_update_step = [] { RunUpdateStep(); };
  s.install_trace = [](const std::string& line) { InstallTrace(line); };
  s.start_scan_threads = [](CLumowinApp&) {
    const Settings& settings = GetSettings();
    StartFinderThreads({settings.systemRoot, settings.mountInfoFile, settings.sysBlockDir}, &g_nFolderScanCount);
    StartLanScanThread(&ProcessInstallNet());
  };
  s.start_page_request = [](std::unique_ptr<ServerRequest> request) {
    PageRequestStarter(&ProcessInstallNet())(std::move(request));
  };
  s.run_page = [&ui](CLumowinApp& app, const plat::PageRequest& page, bool scan_status) {
    return RunWizardPageFor(ui, app, page, scan_status);
  };
  s.trim_error_file = [] { TrimStartupErrorFile(); };
  s.write_error_record = [](const std::string& cmdline, i32 status, const std::string& msg1,
                            const std::string& msg2) {
    (void)WriteStartupErrorRecord(cmdline, status, msg1, msg2);  // a lost record does not stop the road
  };
  s.show_error_dialog = [&ui](const std::string& msg1, const std::string& msg2) {
    ShowStartupErrorDialog(ui, msg1, msg2);
  };
  s.sleep_ms = [](i32 ms) { plat::SleepMs(static_cast<u32>(ms)); };
  s.spawn = [](const std::string& path, const std::vector<std::string>& args, pid_t* pid) {
    return plat::Spawn(path, args, pid);
  };
  s.spawn_open_file = [](int fd, const std::string& path, const std::vector<std::string>& args,
                         const std::string& folder, pid_t* pid) {
    plat::SpawnOptions options;
    options.working_folder = folder;
    return plat::SpawnOpenFile(fd, path, args, pid, options);
  };
  return s;
}

}  // namespace lw::launcher
