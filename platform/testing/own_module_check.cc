// Test programs load the modules of the build tree beside them (the HTTP and window modules) to test
// what lies behind them, not who signed them: in a test program a module passes once the owner and
// folder checks have passed. Programs that check signatures (the launcher and its test host) set their
// own check when they start, which replaces this one.
#include "platform/own_module.h"

namespace plat::test_support {
namespace {

__attribute__((constructor)) void LoadTheBuildsModulesInTestPrograms() {
  SetOwnModuleCheck([](int, const std::string&) { return Status::Ok(); });
}

}  // namespace
}  // namespace plat::test_support
