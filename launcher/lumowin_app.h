// The launcher's application object: the start-up, the hand-over to the engine, the engine callback
// and the stop. One instance per process; its methods run on the main thread except OnEngineCallback,
// which the engine may call from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/engine_api.h"
#include "launcher/path_variables.h"
#include "launcher/startup_steps.h"
#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/work_pos.h"
#include "platform/app_runner.h"
#include "platform/dynamic_library.h"
#include "platform/status.h"
#include "platform/ui.h"
#include "platform/unique_fd.h"

namespace lw::launcher {

// The exit status of a start that did not hand the process to an engine, one for each step that ends it
// (the README lists them). A start that did hand it over ends with what the engine's end gives: the quit
// code of the message loop, or 0 once PosInit2 has returned.
enum class StartExit : i32 {
  kHandedOver = 0,
  kNotTrusted = 2,         // an engine that is not the maker's code, and nobody chose to run it
  kNoInternet = 3,         // no engine, and the maker's web site, which the install wizard needs, did not answer
  kNoEngine = 4,           // no engine library was found, checked and loaded (after the wizard, when it ran)
  kNoStartFunction = 5,    // the engine has neither PosInit2 nor PosInit
  kEngineStartFailed = 6,  // PosInit handed back no window
};

class CLumowinApp : public plat::App {
 public:
  CLumowinApp(plat::Ui& ui, StartupSteps steps, HostNames names = SystemHostNames());
  ~CLumowinApp() override;

  bool InitInstance() override;
  bool PreTranslateMessage(plat::Message* msg) override;
  i32 ExitInstance() override;
  uintptr_t MainWindowHandle() const override;

  // The engine's callback into the launcher (any thread).
  i32 OnEngineCallback(i32 cmd, intptr_t p1, intptr_t p2);

  // Reads the control files, applies the work path and loads the engine. False when the user refused
  // an untrusted module, or a library was refused for its owner or its way (the start then ends, with
  // kNoEngine for the latter); otherwise true, with or without a module loaded.
  bool LoadEngine();
  // The hand-over after LoadEngine: the value InitInstance returns.
  bool HandOver();

  // Members the other parts of the launcher share.
  plat::DynamicLibrary m_hEngine;
  // The found list is the process's (finder threads outlive this object); these name it.
  std::mutex& m_semFound = TheFoundList().m_semFound;
  std::vector<WorkPos*>& m_arrFound = TheFoundList().m_arrFound;
  // What the install wizard chose; the page-request and install workers read and reset it.
  InstallChoice m_install;
  std::atomic<i32>& m_nInstallIndex = m_install.m_nInstallIndex;
  std::string& m_strInstallFolder = m_install.m_strInstallFolder;
  std::string m_strStartProgram;
  // The folder the install filled (resolved): the program above is started only from there.
  std::string m_strStartFolder;
  std::atomic<LwPosPreTranslateMessageFn> m_pfnPreTranslate{nullptr};
  // The engine may fill all LW_RESTART_BUFFER_SIZE bytes; the byte behind them stays NUL.
  char m_szRestartArgs[LW_RESTART_BUFFER_SIZE + 1] = {};
  std::vector<std::string> m_arrEngineDlls;
  std::string m_strWorkPath;
  std::string m_strLane;  // the folder the launcher started in
  // The engine writes this word through the pointer PosInit2 receives, and sets it through its callback
  // from any thread.
  std::atomic<LwWindow*> m_pMainWnd{nullptr};

  bool engine_missing() const { return m_bEngineMissing; }
  const StartupSteps& steps() const { return steps_; }

 private:
  bool InstallRoad();
  // Ends the start at a failed step: InitInstance returns false, the process `why` as its status.
  bool EndStart(StartExit why) {
    start_exit_ = why;
    return false;
  }
  // The warning for a module that is not trusted: true when the user chose to go on.
  bool ConfirmUntrusted(i32 result);
  // Resolves, checks and loads one library name; kRefused ends the load (the user refused it, or its
  // file was refused for its owner or its way: then start_exit_ is kNoEngine).
  enum class LoadResult { kLoaded, kNotLoaded, kRefused };
  LoadResult TryLoad(const std::string& name);
  // Enters the work path when it stays inside the lane and is reached without a link through folders
  // nobody else may write.
  plat::Status EnterWorkPath(const std::string& path);
  bool EngineInitFailed(const std::string& msg1, const std::string& msg2);
  bool FailedPosInit(LwPosControlFn control);
  LwWindow* NewWindowObject(LwHandle handle);
  void ReadControlFiles(bool apply_work_path);

  plat::Ui& ui_;
  StartupSteps steps_;
  HostNames names_;
  bool m_bEngineMissing = false;
  StartExit start_exit_ = StartExit::kHandedOver;
  std::mutex windows_mu_;
  std::vector<std::unique_ptr<LwWindow>> windows_;  // window objects the launcher made
  std::vector<VerifiedFileId> accepted_;            // untrusted files the user chose to run anyway
  std::vector<VerifiedFileId> verified_;            // files whose signature verified at the search
  // The engine the search found and checked, open: the load takes this very descriptor when the name
  // still leads to the same unchanged file.
  struct Searched {
    std::string path;
    plat::UniqueFd fd;
    VerifiedFileId id;
  } searched_;
};

// What a library name leads to: nothing (missing), a file refused for its owner or its way (`refusal`
// says why, whose and what to do), or a file open for the check and the load.
enum class ModuleFind { kMissing, kRefused, kOpened };
struct FoundModule {
  std::string path;  // as resolved by ResolveModulePath (empty when missing)
  plat::UniqueFd fd;
  plat::Status refusal;
};
// The one way the start-up's engine search and the load find and open a library: ResolveModulePath's
// order, the file opened through plat::OpenCodeFile and kept only when plat::CheckNobodyElseCanChange
// passes. A name that leads nowhere (a link to nothing) is missing; one whose links cannot be followed
// (too many, or through /proc) is refused.
ModuleFind FindModule(const std::string& name, const std::string& exe_folder, FoundModule* out);

// Where a library name is looked for: a name with a '/' as given (relative to the current folder); a
// bare name in the launcher's folder, then in the current folder, each first exactly and then without
// regard to case. Backslashes count as '/'. Empty when no regular file (nor a chain of links too long to
// follow) is found.
std::string ResolveModulePath(const std::string& name, const std::string& exe_folder);

// The one application object of the process, for the engine callback (null before it is built).
CLumowinApp* TheApp();

// The callback handed to the engine.
extern "C" int32_t LauncherEngineCallback(int32_t cmd, intptr_t p1, intptr_t p2);

// End the process after `ms` milliseconds (none when ms <= 0): through the normal exit with its
// handlers, or at once without them. Neither runs ExitInstance.
[[noreturn]] void DelayedExitThread(i32 ms);
[[noreturn]] void DelayedQuickExitThread(i32 ms);

}  // namespace lw::launcher
