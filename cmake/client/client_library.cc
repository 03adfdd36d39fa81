// The client library's own object: everything else comes from the libraries it is made of. Its
// version, for programs that want to know which one they loaded.
#include "data/wiring/client_wiring.h"
#include "lumoclient_version.h"

extern "C" const char* lumoclient_version() { return LUMOCLIENT_VERSION; }

// A program that loads the library gets its process-wide registrations before its own code runs.
__attribute__((constructor)) static void WireOnLoad() { lw::data::WireClientLibrary(); }
