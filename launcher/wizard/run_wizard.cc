/*
 * Runs one page dialog from set-up to close value: hooks and the first call go in before the
 * dialog is shown, the feeder is joined after it returns, and the installs are waited for last,
 * while the dialog still lives on this stack.
 */
#include "launcher/wizard/run_wizard.h"

#include <stop_token>

#include "platform/thread_start.h"

namespace lw::launcher {

i32 RunWizardPage(plat::Ui& ui, const plat::PageRequest& page, InstallChoice* choice, RequestStarter start_request,
                  const FeederSources* feeder, InstallRunner* installs) {
  DlgAcco dialog(choice, std::move(start_request));
  dialog.m_request = page;
  if (installs != nullptr) {
    dialog.m_serveBoxes = [installs, &ui] { installs->ServeBoxes(ui); };
    installs->Open();
  }
  if (!page.initial_call.empty()) dialog.QueuePageCall(page.initial_call, page.initial_call_flags);
  std::stop_source stopStatus;
  plat::Thread status;
  if (feeder != nullptr) {
    // Copied into the thread, which then does not need the caller's struct; what its pointers
    // refer to must last until the join.
    FeederSources sources = *feeder;
    // Without the thread the page still works; only its status lines stay as they are.
    (void)status.Start([&dialog, sources, stop = stopStatus.get_token()] { ScanStatusThread(&dialog, sources, stop); });
  }
  ui.RunPageDialog(dialog);
  if (status.joinable()) {
    stopStatus.request_stop();
    status.join();
  }
  dialog.MarkEnded();
  if (installs != nullptr) installs->CloseAndWait(ui);
  return dialog.m_nCloseValue;
}

}  // namespace lw::launcher
