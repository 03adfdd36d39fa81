// One run of the page dialog as the start-up uses it: the dialog with its first call, the status
// feeder when asked for, and the feeder stopped before the dialog goes.
#pragma once

#include "launcher/wizard/dlg_acco.h"
#include "launcher/wizard/scan_status.h"
#include "platform/ui.h"

namespace lw::launcher {

// Returns the close value the page left (0 when none). `feeder` null: no feeder.
i32 RunWizardPage(plat::Ui& ui, const plat::PageRequest& page, InstallChoice* choice, RequestStarter start_request,
                  const FeederSources* feeder);

}  // namespace lw::launcher
