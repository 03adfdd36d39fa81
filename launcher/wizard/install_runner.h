// The install worker as the launcher runs it: one thread per install, started by the page-request
// worker; the page is told through the wizard dialog; the worker's message boxes are shown on the
// user-interface thread while the worker waits for the answer; and once the wizard's window has closed,
// the user-interface thread waits for the worker (still showing its boxes) before the start-up reads
// what to start or goes on in a folder the worker may change.
#pragma once

#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/wizard/install_net.h"
#include "launcher/wizard/install_worker.h"
#include "platform/thread_start.h"
#include "platform/ui.h"

namespace lw::launcher {

struct InstallRunnerConfig {
  const InstallNet* net = nullptr;  // downloads and the trace
  InstallChoice* choice = nullptr;  // the index the worker frees and the folder it installs into
  std::string system_root;
  std::string head_office_host;
  std::string kit_url;
  // The kit's folder becomes the process's folder (and the trace's); empty: nothing changes.
  std::function<void(const std::string& folder)> enter_folder;
  std::function<std::time_t()> now;  // empty: the real clock
  // Mount points of the removable drives now (empty: none known).
  std::function<std::vector<std::string>()> removable_roots;
  // The install itself; empty: RunInstall. Tests put their own in.
  std::function<InstallResult(WorkPos& entry, InstallWork& work)> run;
};

class InstallRunner {
 public:
  explicit InstallRunner(InstallRunnerConfig config);
  // Waits for a worker that still runs (only tests ever destroy a runner).
  ~InstallRunner();
  InstallRunner(const InstallRunner&) = delete;
  InstallRunner& operator=(const InstallRunner&) = delete;

  // User-interface thread, before any install starts: the choice the workers free.
  void SetChoice(InstallChoice* choice);
  // User-interface thread, before the wizard's window opens: installs may start.
  void Open();
  // Any thread (the page-request worker): starts the worker for `entry`. Refused, with the install
  // index freed, once the wizard has closed: nothing may change the process's folder behind the
  // start-up's back.
  bool Start(WorkPos* entry);
  // The worker's thread: shows a box on the user-interface thread and waits for its answer.
  i32 Ask(const std::string& text, u32 flags);
  // User-interface thread: shows the boxes asked for so far, one after the other.
  void ServeBoxes(plat::Ui& ui);
  // User-interface thread, once the wizard's window has closed: no install starts any more; waits until
  // the running worker has ended, showing its boxes meanwhile.
  void CloseAndWait(plat::Ui& ui);
  // The program the last install named (empty: none) and the folder it must stand in.
  std::string StartProgram();
  std::string StartFolder();

 private:
  struct Box {
    std::string text;
    u32 flags = 0;
    i32 answer = 0;
    bool answered = false;
  };
  void Work(WorkPos* entry, std::string install_folder);
  // Shows the first waiting box; `lock` is released while it shows. False when none waits.
  bool ServeOne(plat::Ui& ui, std::unique_lock<std::mutex>& lock);

  InstallRunnerConfig config_;
  std::mutex thread_mu_;  // guards worker_ (taken before mu_)
  plat::Thread worker_;
  std::mutex mu_;         // guards everything below
  std::condition_variable changed_;
  std::deque<Box*> boxes_;
  bool open_ = false;
  bool running_ = false;
  std::string start_program_;
  std::string start_folder_;
};

}  // namespace lw::launcher
