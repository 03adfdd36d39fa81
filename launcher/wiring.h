// The process-wide registrations of the lumowin program (and its test host): the hooks through which
// lower layers reach code above them, listed once. main() calls WireLauncher() before anything else.
#pragma once

namespace lw::launcher {

void WireLauncher();

}  // namespace lw::launcher
