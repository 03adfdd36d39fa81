// The test host (lumowin_testhost): the lumowin program with the seams of the process-level tests: the
// roots a test minted for the run, the scripted user interface and the start-up steps a plan drives.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "launcher/program.h"
#include "launcher/testing/test_host_steps.h"
#include "platform/module_version_note.h"
#include "platform/testing/ui_scripted.h"

#ifndef LW_TRUST_ROOTS_FILE
#error "LW_TRUST_ROOTS_FILE names the machine's code-signing roots"
#endif
#ifndef LW_DISTRUST_FILE
#error "LW_DISTRUST_FILE names the machine's distrust list"
#endif
#ifndef LW_SIGNER_NAME_FILE
#error "LW_SIGNER_NAME_FILE names the machine's file of the maker's signer name"
#endif

LW_LAUNCHER_VERSION_NOTE();

namespace {

void TestTrust(lw::launcher::MachineTrustPaths* trust) {
  if (const char* roots = std::getenv("LUMO_TEST_TRUST_ROOTS")) trust->roots = roots;
  if (const char* distrust = std::getenv("LUMO_TEST_DISTRUST")) trust->distrust = distrust;
  if (const char* signer = std::getenv("LUMO_TEST_SIGNER_NAME")) trust->signer = signer;
}

// LUMO_UI=script:<file> answers prompts from the file, with a transcript to LUMO_UI_TRANSCRIPT.
std::unique_ptr<plat::Ui> TestUi() {
  const char* ui_choice = std::getenv("LUMO_UI");
  if (ui_choice == nullptr || std::strncmp(ui_choice, "script:", 7) != 0) return nullptr;
  const char* transcript = std::getenv("LUMO_UI_TRANSCRIPT");
  return std::make_unique<plat::ScriptedUi>(ui_choice + 7, transcript ? transcript : "");
}

}  // namespace

int main(int argc, char** argv) {
  lw::launcher::ProgramSeams seams;
  seams.trust = &TestTrust;
  seams.ui = &TestUi;
  seams.steps = &lw::launcher::ApplyTestHostSteps;
  return lw::launcher::RunProgram(argc, argv, {LW_TRUST_ROOTS_FILE, LW_DISTRUST_FILE, LW_SIGNER_NAME_FILE}, seams);
}
