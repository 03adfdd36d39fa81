// Test hooks of the host check (QornLibHost::Probe).
#pragma once

#include "platform/types.h"

namespace lw::transport::internal {

// Opens the probe's socket as internal::OpenSocket does; replaced by tests to make it fail. Null restores.
using ProbeSocketOpener = int (*)(i32* wsa);
ProbeSocketOpener SetProbeSocketOpener(ProbeSocketOpener opener);

}  // namespace lw::transport::internal
