#include "launcher/lumowin_app.h"

#include <cstdio>
#include <cstring>

#include "launcher/engine_globals.h"
#include "launcher/base/settings.h"
#include "launcher/wizard/install_folder_check.h"
#include "platform/drive_table.h"
#include "platform/command_line.h"
#include "platform/exe_path.h"
#include "platform/file_trust.h"
#include "platform/file_type.h"
#include "platform/win_messages.h"

namespace lw::launcher {

namespace {

std::atomic<CLumowinApp*> g_app{nullptr};

constexpr const char* kEngineName = "lumo.dll";

}  // namespace

CLumowinApp* TheApp() { return g_app.load(); }

CLumowinApp::CLumowinApp(plat::Ui& ui, StartupSteps steps, HostNames names)
    : ui_(ui), steps_(std::move(steps)), names_(std::move(names)) {
  static_assert(sizeof(std::atomic<LwWindow*>) == sizeof(LwWindow*) &&
                    alignof(std::atomic<LwWindow*>) == alignof(LwWindow*) &&
                    std::atomic<LwWindow*>::is_always_lock_free,
                "the engine writes the main-window word through a plain pointer");
  g_app.store(this);
}

CLumowinApp::~CLumowinApp() {
  CLumowinApp* self = this;
  g_app.compare_exchange_strong(self, nullptr);
}

bool CLumowinApp::InitInstance() {
  // Sockets, the toolkit and the error-reporting exclusion need nothing here: the network library
  // starts itself on first use, the UI backend was started by main(), and there is no system error
  // reporting to leave.

  // The settings file is judged now, once: a refused one is reported whatever the start then needs.
  (void)GetSettings();

  // Any argument, even one of blanks (it arrives quoted), counts.
  const bool has_args = !m_lpCmdLine.empty();
  if (!has_args) {
    m_bEngineMissing = true;
    // The engine is found as the load finds it, and the file judged is the one the load then takes: the
    // launcher's folder first, then the current folder.
    FoundModule engine;
    switch (FindModule(kEngineName, plat::ExeFolder(), &engine)) {
      case ModuleFind::kMissing:
        break;
      case ModuleFind::kRefused:
        // The load would never take it, so the user is not asked to run it: the reason names the file,
        // link or folder, its owner and the way out.
        std::fprintf(stderr, "lumowin: %s was neither checked nor loaded, and the start ends: %s\n", engine.path.c_str(),
                     engine.refusal.message().c_str());
        return EndStart(StartExit::kNoEngine);
      case ModuleFind::kOpened: {
        m_bEngineMissing = false;
        // Checked through the descriptor, whose identity is taken before its bytes are read: the load
        // can then tell the same unchanged file from one an update (or anyone) has put there since.
        VerifiedFileId checked;
        const i32 signature = steps_.verify_signature_fd(engine.fd.Get(), engine.path, &checked);
        if (signature == 1) {
          if (checked.size >= 0) verified_.push_back(checked);
        } else {
          if (!ConfirmUntrusted(signature)) return EndStart(StartExit::kNotTrusted);
          if (checked.size >= 0) accepted_.push_back(checked);
        }
        searched_.path = engine.path;
        searched_.fd = std::move(engine.fd);
        searched_.id = checked;
        break;
      }
    }
    if (m_bEngineMissing) {
      // Whatever the install road says next (a web site out of reach, say), this is why it runs.
      const std::string exe_folder = plat::ExeFolder(), here = plat::CurrentFolder();
      if (exe_folder == here || exe_folder.empty()) {
        std::fprintf(stderr, "lumowin: no %s in %s: the install wizard runs\n", kEngineName, here.c_str());
      } else {
        std::fprintf(stderr, "lumowin: no %s in %s (the current folder) nor in %s (the launcher's): the install "
                     "wizard runs\n", kEngineName, here.c_str(), exe_folder.c_str());
      }
      if (!InstallRoad()) return false;
    }
  }

  steps_.run_auto_update();
  steps_.run_update_step();

  // Only a module the user refused to run, or one refused for its owner or its way, ends the load.
  if (!LoadEngine()) return EndStart(start_exit_ == StartExit::kNoEngine ? StartExit::kNoEngine : StartExit::kNotTrusted);
  return HandOver();
}

bool CLumowinApp::ConfirmUntrusted(i32 result) {
  const Settings& settings = GetSettings();
  std::string reason;
  if (steps_.check_internet(&reason)) {
    plat::PageRequest page;
    page.url = "https://" + settings.webSiteHost + "/support/SorvelInstall/CodeNotSigned.htm#" +
               std::to_string(result) + ",1";
    page.title = "Tavelin Sorvel - Security Warning";
    page.initial_call = "PgmCall|{ \"Text\":\"check\"}";
    page.initial_call_flags = 3;
    return steps_.run_page(*this, page, false) == 1;
  }
  std::string text =
      "The program lumo.dll is not signed by Tavelin and may have been tampered with.\n\n"
      "However, this program is unable to access the Internet at the moment, so this may cause the "
      "problem.\n\n"
      "If you trust the file and wish to continue press Yes.\n"
      "WARNING, you are currently running with Administrator rights so there is an increased level of "
      "risk"
      "\n\nOtherwise contact your internal IT/Network support team.\n"
      "Tavelin support will be unable to assist as this relates to your store network";
  text += reason;
  return ui_.MessageBox(text, plat::MB_YESNO | plat::MB_ICONERROR | plat::MB_DEFBUTTON2) == plat::IDYES;
}

namespace {

// The program an install leaves to start runs only from the folder that install filled, as the open
// file really stands now (a link, or a folder exchanged since, leads elsewhere), and never from a
// removable drive: what a stick carries beside a genuine launcher must not become the lane.
plat::Status StartFolderCheck(int fd, const std::string& startFolder, const Settings& settings) {
  const std::string real = plat::RealPathOf(fd);
  const size_t slash = real.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : real.substr(0, slash == 0 ? 1 : slash);
  if (startFolder.empty()) return plat::Status::Error(real + " was not named by an install");
  if (folder != startFolder) return plat::Status::Error(real + " is not in the install folder " + startFolder);
  plat::DriveTable drives(settings.mountInfoFile, settings.sysBlockDir);
  if (std::string problem = InstallFolderProblem(folder, drives.RemovableRoots(), ""); !problem.empty())
    return plat::Status::Error(problem);
  return plat::Status::Ok();
}

}  // namespace

bool CLumowinApp::InstallRoad() {
  const Settings& settings = GetSettings();
  steps_.start_scan_threads(*this);

  std::string reason;
  while (!steps_.check_internet(&reason)) {
    std::string text = "We are unable to connect to the " + settings.webSiteName +
                       " website.  Perhaps your internet is off or security is blocking this "
                       "program?\n\nWe require an internet connection to configure the first time "
                       "you install" +
                       reason;
    // Only Retry checks again: any other answer, including a closed box, ends the start.
    if (ui_.MessageBox(text, plat::MB_RETRYCANCEL) != plat::IDRETRY) return EndStart(StartExit::kNoInternet);
    reason.clear();
  }

  for (int i = 0; i < 100 && g_nFolderScanCount.load() == 0; ++i) steps_.sleep_ms(100);

  plat::PageRequest wizard;
  wizard.url = "https://" + settings.webSiteHost + "/support/SorvelInstall/InstallMain2.htm";
  wizard.title = "Tavelin Sorvel Installation";
  steps_.run_page(*this, wizard, true);

  if (!m_strStartProgram.empty()) {
    const std::string& program = m_strStartProgram;
    steps_.install_trace("StartPos: " + program);
    std::string full = plat::AbsolutePath(program);
    plat::UniqueFd fd;
    if (!full.empty() && plat::OpenRegularForReading(full, &fd).ok()) {
      // The installed program came from a downloaded kit: it is checked like any module before it runs,
      // and what starts is the very file that was checked.
      plat::Status writable = plat::CheckNobodyElseCanChange(fd.Get());
      if (writable.ok()) writable = StartFolderCheck(fd.Get(), m_strStartFolder, settings);
      i32 signature = writable.ok() ? steps_.verify_signature_fd(fd.Get(), full, nullptr) : 0;
      if (!writable.ok()) {
        steps_.install_trace("StartPos refused: " + writable.ToString());
      } else if (signature != 1) {
        // It came from a download or from a folder a USB stick names: without the maker's signature it
        // does not run, whatever the user would answer.
        steps_.install_trace("StartPos refused: " + full + " is not signed");
        ui_.MessageBox("The installed program\n\n" + full +
                           "\n\ndoes not carry the maker's signature and was not started.",
                       plat::MB_OK);
      } else {
        // It runs in its own folder, where it finds its engine and control files, whatever folder
        // this process is in.
        const std::string folder = full.substr(0, full.rfind('/') + 1);
        pid_t pid = 0;
        plat::Status started = steps_.spawn_open_file(fd.Get(), full, {}, folder, &pid);
        char line[64];
        std::snprintf(line, sizeof line, "CreateProc Stat=%d Pid=%" PRId32, started.ok() ? 1 : 0,
                      static_cast<i32>(started.ok() ? pid : 0));
        steps_.install_trace(line);
        if (started.ok()) {
          // The installed launcher takes over: this start ends as one that did its work.
          m_pMainWnd.store(nullptr);
          return false;
        }
        // A start that failed leaves nothing running: say so and go on with the normal start.
        std::string text = "Hmmm, something went wrong.\n\nThe installer created the program\n\n" + full +
                           "\n\nbut it could not be started (" + started.ToString() +
                           "). Perhaps check using Windows and manually start the program";
        steps_.install_trace(text);
        ui_.MessageBox(text, plat::MB_OK);
      }
    } else {
      std::string text =
          "Hmmm, something went wrong.\n\nThe installer said it created the program\n\n" + program +
          "\n\nbut I cannot see that file to start it. Perhaps check using Windows and manually start "
          "the program";
      steps_.install_trace(text);
      ui_.MessageBox(text, plat::MB_OK);
    }
  }
  steps_.install_trace("Continuing to normal start");
  return true;
}

bool CLumowinApp::PreTranslateMessage(plat::Message* msg) {
  LwPosPreTranslateMessageFn hook = m_pfnPreTranslate.load();
  if (hook != nullptr) {
    LwMsg m;
    m.hwnd = msg->hwnd;
    m.message = msg->message;
    m.wParam = msg->wParam;
    m.lParam = msg->lParam;
    m.time = msg->time;
    m.pt_x = msg->pt_x;
    m.pt_y = msg->pt_y;
    if (hook(&m) != 0) return true;
  }
  return plat::App::PreTranslateMessage(msg);
}

i32 CLumowinApp::ExitInstance() {
  m_pfnPreTranslate.store(nullptr);
  if (m_hEngine.loaded()) {
    auto close = reinterpret_cast<LwPosCloseFn>(m_hEngine.Symbol("PosClose"));
    if (close != nullptr) close(0);
    m_hEngine.Unload();
  }
  if (m_szRestartArgs[0] != '\0') {
    // The engine may have filled the whole buffer without a terminator: read at most its text part.
    std::string restart(m_szRestartArgs, strnlen(m_szRestartArgs, LW_RESTART_BUFFER_SIZE - 1));
    std::vector<std::string> args = m_args;
    for (auto& a : plat::SplitCommandLine(restart)) args.push_back(std::move(a));
    // Our own path as read at start: never a name that a search could resolve to another program.
    pid_t pid;
    (void)steps_.spawn(m_strExePath, args, &pid);  // the process is ending: a failed restart goes unreported
  }
  const i32 code = plat::App::ExitInstance();
  return start_exit_ == StartExit::kHandedOver ? code : static_cast<i32>(start_exit_);
}

uintptr_t CLumowinApp::MainWindowHandle() const {
  LwWindow* w = m_pMainWnd.load();
  return w != nullptr ? w->handle : 0;
}

LwWindow* CLumowinApp::NewWindowObject(LwHandle handle) {
  auto w = std::make_unique<LwWindow>();
  w->magic = LW_WINDOW_MAGIC;
  w->flags = 0;
  w->handle = handle;
  std::lock_guard<std::mutex> lock(windows_mu_);
  windows_.push_back(std::move(w));
  return windows_.back().get();
}

}  // namespace lw::launcher
