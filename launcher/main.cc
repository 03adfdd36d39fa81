// The lumowin program (and the demo's): the program body with the trust paths fixed when it was built.
#include "launcher/program.h"
#include "platform/module_version_note.h"

// Where the machine's code-signing roots, distrust list and signer name live, fixed when the program is built.
#ifndef LW_TRUST_ROOTS_FILE
#error "LW_TRUST_ROOTS_FILE names the machine's code-signing roots"
#endif
#ifndef LW_DISTRUST_FILE
#error "LW_DISTRUST_FILE names the machine's distrust list"
#endif
#ifndef LW_SIGNER_NAME_FILE
#error "LW_SIGNER_NAME_FILE names the machine's file of the maker's signer name"
#endif

// The version the process descriptions report for this program.
LW_LAUNCHER_VERSION_NOTE();

int main(int argc, char** argv) {
  return lw::launcher::RunProgram(argc, argv, {LW_TRUST_ROOTS_FILE, LW_DISTRUST_FILE, LW_SIGNER_NAME_FILE});
}
