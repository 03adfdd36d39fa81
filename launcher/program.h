// The body of the lumowin programs: installs the crash reports, reads what decides trust, picks the user
// interface, assembles the start-up steps and runs the application object. Each program's main() (the
// product, the demo, the test host) calls it with the trust paths fixed when it was built; only the test
// host passes seams, so that the product carries none of the stand-ins of the tests.
#pragma once

#include <memory>

#include "launcher/base/machine_trust.h"
#include "launcher/path_variables.h"
#include "launcher/startup_steps.h"
#include "platform/ui.h"

namespace lw::launcher {

struct ProgramSeams {
  // Changes the trust paths before they are read.
  void (*trust)(MachineTrustPaths* paths) = nullptr;
  // A user interface of its own; null (or no seam) for the window toolkit, else the headless one.
  std::unique_ptr<plat::Ui> (*ui)() = nullptr;
  // Changes the start-up steps and the host names before the application object takes them.
  void (*steps)(StartupSteps* steps, HostNames* names) = nullptr;
};

// What main() returns.
int RunProgram(int argc, char** argv, MachineTrustPaths trust, const ProgramSeams& seams = {});

}  // namespace lw::launcher
