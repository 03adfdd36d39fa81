// What passes between HttpSend (linked into the program) and the HTTP module (libcurl behind one entry,
// a shared object beside the program loaded at the first exchange). Both sides are built from this tree
// with the same compiler; the version refuses a module left over from another build of the interface.
#pragma once

#include "platform/http/http_client.h"
#include "platform/types.h"

namespace plat::internal {

// Raised whenever the request, limits, sink or result types change.
inline constexpr u32 kHttpBackendVersion = 1;
// The module's one export: bool LwHttpSend(u32 version, const HttpRequest*, const HttpLimits*,
// const HttpBodySink*, HttpResult*); false when the version is not the module's own. Thread-safe.
inline constexpr char kHttpBackendEntry[] = "LwHttpSend";
using HttpBackendEntryFn = bool (*)(u32 version, const HttpRequest* request, const HttpLimits* limits,
                                    const HttpBodySink* sink, HttpResult* result);

}  // namespace plat::internal
