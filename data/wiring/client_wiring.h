// The process-wide registrations a program using the client library needs: lower layers call upward
// through hooks that a higher layer fills in, and this is the one list of them. Call WireClientLibrary()
// once at the start of main (the shared client library calls it when it is loaded); calling it again is
// harmless.
#pragma once

namespace lw::data {

void WireClientLibrary();

}  // namespace lw::data
