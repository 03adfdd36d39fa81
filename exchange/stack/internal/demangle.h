// Undecorated names of C++ symbols. The demangler writes through a callback into the caller's buffer
// and allocates nothing, so names come out the same in a signal handler as anywhere else.
#pragma once

#include <cstddef>

namespace lw::exchange::internal {

// The readable form of `symbol` (with its parameter list) in out[0..capacity), cut to fit and always
// NUL-terminated; a name that is not a C++ mangled name is copied as it is.
void DemangleSymbol(const char* symbol, char* out, size_t capacity);

}  // namespace lw::exchange::internal
