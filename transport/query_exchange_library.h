// The query-exchange library ("jovdqe.dll", an ELF object under its historic name): loaded lazily by
// name and kept for the life of the process. The system calls nothing in it; it only loads it and keeps
// its handle for whoever wants it.
//
// It is looked for only in the program's own folder, and loaded only when nobody but its owner (root
// or us) can change it; the very file that was checked is loaded.
//
// Thread-safe.
#pragma once

#include <string>

#include "platform/types.h"

namespace lw::transport {

constexpr const char* kQueryExchangeLibraryName = "jovdqe.dll";
// The handle stored after a failed load (a later call tries again).
constexpr uintptr_t kQueryExchangeLibraryFailed = ~uintptr_t{0};

// The library's handle (opaque; never 0): loads it when no handle is stored or the last load failed,
// and stores the handle, or kQueryExchangeLibraryFailed when it cannot be loaded.
uintptr_t LoadQueryExchangeLibrary();

}  // namespace lw::transport
