#include "launcher/wizard/install_runner.h"

#include <utility>

#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/json_escape.h"

namespace lw::launcher {

InstallRunner::InstallRunner(InstallRunnerConfig config) : config_(std::move(config)) {
  if (!config_.run) config_.run = RunInstall;
}

InstallRunner::~InstallRunner() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (worker_.joinable()) worker_.join();
}

void InstallRunner::SetChoice(InstallChoice* choice) {
  std::lock_guard<std::mutex> lock(mu_);
  config_.choice = choice;
}

void InstallRunner::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
}

bool InstallRunner::Start(WorkPos* entry) {
  if (entry == nullptr) return false;
  std::lock_guard<std::mutex> thread_lock(thread_mu_);
  // A worker that ran before has freed the install index as its last step: it is ending.
  if (worker_.joinable()) worker_.join();
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) {
      if (config_.net != nullptr && config_.net->trace) config_.net->trace("Install not started: the wizard has closed");
      if (config_.choice != nullptr) config_.choice->m_nInstallIndex.store(-1);
      return false;
    }
    running_ = true;
    // Written by the user-interface thread before the request started, and not again while the index
    // is taken.
    if (config_.choice != nullptr) folder = config_.choice->m_strInstallFolder;
  }
  worker_ = plat::Thread([this, entry, folder] { Work(entry, folder); });
  return true;
}

void InstallRunner::Work(WorkPos* entry, std::string install_folder) {
  // The dialog outlives every worker (the owner waits for them before it goes), so the worker may hold
  // it; page texts still go through the wizard pointer, which names the dialog only while it exists.
  DlgAcco* dialog = nullptr;
  WithWizard([&](DlgAcco& d) { dialog = &d; });

  InstallWork w;
  w.net = config_.net;
  w.dialog = dialog;
  w.install_folder = std::move(install_folder);
  w.system_root = config_.system_root;
  w.head_office_host = config_.head_office_host;
  w.kit_url = config_.kit_url;
  w.now = config_.now;
  w.enter_folder = config_.enter_folder;
  w.removable_roots = config_.removable_roots;
  w.progress = [](const std::string& text) {
    std::string call = "PgmInstall|{\"Text\": \"" + JsonEscape(text) + "\"}";
    WithWizard([&](DlgAcco& d) { d.QueuePageCall(call, 0); });
  };
  w.issue = [dialog](const std::string& text) {
    if (dialog != nullptr) dialog->AddIssue(text);
  };
  w.issue_count = [dialog]() -> size_t { return dialog != nullptr ? dialog->IssueCount() : 0; };
  w.ask = [this](const std::string& text, bool ok_cancel) {
    return Ask(text, ok_cancel ? plat::MB_OKCANCEL : plat::MB_OK) == plat::IDOK;
  };
  if (dialog != nullptr) {
    w.dialog_open = [dialog] { return dialog->IsOpen(); };
    w.close_dialog = [dialog] { dialog->InstallEnded(true); };
    dialog->InstallStarted();
  }

  InstallResult result = config_.run(*entry, w);
  // A close the user asked for meanwhile takes effect now that the page has shown the end.
  if (dialog != nullptr) dialog->InstallEnded(false);

  std::lock_guard<std::mutex> lock(mu_);
  if (!result.start_program.empty()) {
    start_program_ = result.start_program;
    start_folder_ = result.start_folder;
  }
  if (config_.choice != nullptr) {
    config_.choice->m_strInstallFolder = result.install_folder;
    // Last: the page may ask for the next install from here on.
    config_.choice->m_nInstallIndex.store(-1);
  }
  running_ = false;
  changed_.notify_all();
}

i32 InstallRunner::Ask(const std::string& text, u32 flags) {
  Box box;
  box.text = text;
  box.flags = flags;
  std::unique_lock<std::mutex> lock(mu_);
  boxes_.push_back(&box);
  changed_.notify_all();
  lock.unlock();
  // While the wizard is open its loop shows the box; after that the waiting start-up does.
  WithWizard([](DlgAcco& d) { d.PostServeBoxes(); });
  lock.lock();
  changed_.wait(lock, [&] { return box.answered; });
  return box.answer;
}

bool InstallRunner::ServeOne(plat::Ui& ui, std::unique_lock<std::mutex>& lock) {
  if (boxes_.empty()) return false;
  Box* box = boxes_.front();
  boxes_.pop_front();
  lock.unlock();
  i32 answer = ui.MessageBox(box->text, box->flags);
  lock.lock();
  box->answer = answer;
  box->answered = true;
  changed_.notify_all();
  return true;
}

void InstallRunner::ServeBoxes(plat::Ui& ui) {
  std::unique_lock<std::mutex> lock(mu_);
  while (ServeOne(ui, lock)) {
  }
}

void InstallRunner::CloseAndWait(plat::Ui& ui) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    open_ = false;
    // Bounded by the worker: each of its downloads gives up when it stalls.
    for (;;) {
      if (ServeOne(ui, lock)) continue;
      if (!running_) break;
      changed_.wait(lock, [&] { return !boxes_.empty() || !running_; });
    }
  }
  std::lock_guard<std::mutex> thread_lock(thread_mu_);
  if (worker_.joinable()) worker_.join();
}

std::string InstallRunner::StartProgram() {
  std::lock_guard<std::mutex> lock(mu_);
  return start_program_;
}

std::string InstallRunner::StartFolder() {
  std::lock_guard<std::mutex> lock(mu_);
  return start_folder_;
}

}  // namespace lw::launcher
