#include "launcher/program.h"

#include <cstdio>

#include "launcher/lumowin_app.h"
#include "launcher/start_watch.h"
#include "launcher/wiring.h"
#include "platform/app_runner.h"
#include "launcher/base/code_trust.h"
#include "platform/exe_path.h"
#include "platform/own_module.h"
#include "platform/gui/gtk_ui.h"

namespace lw::launcher {

int RunProgram(int argc, char** argv, MachineTrustPaths trust, const ProgramSeams& seams) {
  // Every process-wide registration of the program, listed in launcher/wiring.cc.
  WireLauncher();
  // Armed only when asked for (the demo asks): a start that hangs then says where it stands.
  ArmStartWatch();
  // Our own path is read before anything can change the current folder (the restart starts it).
  plat::ExePath();
  // What decides trust is read once, before anything else runs, and kept for the whole process.
  if (seams.trust) seams.trust(&trust);
  LoadMachineTrust(trust);
  // The launcher's own modules are code: each runs only once it passed the check of the engine, on the
  // descriptor it is loaded from (the same check an update must pass to replace one).
  plat::SetOwnModuleCheck([](int fd, const std::string& path) { return CheckMakersCode(fd, path); });

  std::unique_ptr<plat::Ui> ui;
  if (seams.ui) ui = seams.ui();
  if (!ui) ui = plat::MakeGtkUi();
  if (!ui) {
    // Said first: every box below is then answered by itself, and an engine that needs a window fails.
    std::fprintf(stderr, "lumowin: no display (DISPLAY and WAYLAND_DISPLAY are not set): no window can be "
                         "shown, each question takes its negative answer\n");
    ui = std::make_unique<plat::HeadlessUi>();
  }

  StartupSteps steps = DefaultStartupSteps(*ui);
  HostNames names = SystemHostNames();
  if (seams.steps) seams.steps(&steps, &names);
  CLumowinApp app(*ui, std::move(steps), std::move(names));
  return plat::RunApp(app, *ui, argc, argv);
}

}  // namespace lw::launcher
