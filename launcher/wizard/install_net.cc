/*
 * Builds the two User-Agent header lines from the date and time at which this source is compiled.
 */
#include "launcher/wizard/install_net.h"

namespace lw::launcher {

std::string UserAgentWithTime() { return std::string("User-Agent: Sorvel Install Check (") + __DATE__ + " " + __TIME__ + ")"; }

std::string UserAgentDateOnly() { return std::string("User-Agent: Sorvel Install Check ") + __DATE__; }

}  // namespace lw::launcher
