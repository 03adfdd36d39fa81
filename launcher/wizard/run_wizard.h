// One run of the page dialog as the start-up uses it: the dialog with its first call, the status
// feeder when asked for, and the feeder stopped before the dialog goes. With an install runner, the
// installs the page starts show their boxes through the dialog, and the run ends only once the running
// install has ended (its boxes still shown), so that the dialog outlives every install worker.
#pragma once

#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/install_runner.h"
#include "launcher/wizard/scan_status.h"
#include "platform/ui.h"

namespace lw::launcher {

// Returns the close value the page left (0 when none). `feeder` null: no feeder; `installs` null: the
// page starts no installs.
i32 RunWizardPage(plat::Ui& ui, const plat::PageRequest& page, InstallChoice* choice, RequestStarter start_request,
                  const FeederSources* feeder, InstallRunner* installs = nullptr);

}  // namespace lw::launcher
