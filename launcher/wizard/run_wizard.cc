#include "launcher/wizard/run_wizard.h"

#include <thread>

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
  std::jthread status;
  if (feeder != nullptr) {
    FeederSources sources = *feeder;
    status = std::jthread([&dialog, sources](std::stop_token stop) { ScanStatusThread(&dialog, sources, stop); });
  }
  ui.RunPageDialog(dialog);
  if (status.joinable()) {
    status.request_stop();
    status.join();
  }
  dialog.MarkEnded();
  if (installs != nullptr) installs->CloseAndWait(ui);
  return dialog.m_nCloseValue;
}

}  // namespace lw::launcher
