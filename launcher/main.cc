// The lumowin program: picks the user interface, assembles the start-up steps and runs the
// application object.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "launcher/lumowin_app.h"
#include "launcher/machine_trust.h"
#include "launcher/wiring.h"
#include "platform/app_runner.h"
#include "platform/exe_path.h"
#include "platform/module_version_note.h"
#include "platform/gui/gtk_ui.h"
#include "platform/ui.h"
#ifdef LW_TEST_HOST
#include "launcher/test_host_steps.h"
#include "platform/ui_scripted.h"
#endif

// Where the machine's code-signing roots and distrust list live, fixed when the program is built.
#ifndef LW_TRUST_ROOTS_FILE
#error "LW_TRUST_ROOTS_FILE names the machine's code-signing roots"
#endif
#ifndef LW_DISTRUST_FILE
#error "LW_DISTRUST_FILE names the machine's distrust list"
#endif

// The version the process descriptions report for this program.
LW_LAUNCHER_VERSION_NOTE();

int main(int argc, char** argv) {
  // Every process-wide registration of the program, listed in launcher/wiring.cc.
  lw::launcher::WireLauncher();
  // Our own path is read before anything can change the current folder (the restart starts it).
  plat::ExePath();
  // What decides trust is read once, before anything else runs, and kept for the whole process.
  lw::launcher::MachineTrustPaths trust{LW_TRUST_ROOTS_FILE, LW_DISTRUST_FILE};
#ifdef LW_TEST_HOST
  // Test hosts only: the roots a test minted for this run.
  if (const char* roots = std::getenv("LUMO_TEST_TRUST_ROOTS")) trust.roots = roots;
  if (const char* distrust = std::getenv("LUMO_TEST_DISTRUST")) trust.distrust = distrust;
#endif
  lw::launcher::LoadMachineTrust(trust);

  std::unique_ptr<plat::Ui> ui;
#ifdef LW_TEST_HOST
  const char* ui_choice = std::getenv("LUMO_UI");
  if (ui_choice != nullptr && std::strncmp(ui_choice, "script:", 7) == 0) {
    const char* transcript = std::getenv("LUMO_UI_TRANSCRIPT");
    ui = std::make_unique<plat::ScriptedUi>(ui_choice + 7, transcript ? transcript : "");
  }
#endif
  if (!ui) ui = plat::MakeGtkUi();
  if (!ui) ui = std::make_unique<plat::HeadlessUi>();

  lw::launcher::StartupSteps steps = lw::launcher::DefaultStartupSteps(*ui);
  lw::launcher::HostNames names = lw::launcher::SystemHostNames();
#ifdef LW_TEST_HOST
  lw::launcher::ApplyTestHostSteps(&steps, &names);
#endif
  lw::launcher::CLumowinApp app(*ui, std::move(steps), std::move(names));
  return plat::RunApp(app, *ui, argc, argv);
}
