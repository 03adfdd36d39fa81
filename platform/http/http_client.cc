/*
 * Passes each exchange to an entry function in a separately loaded module. Backend loads it once
 * and remembers the outcome, so a failed load is not tried again while the program runs. HttpSend
 * reports a missing entry or a refused version as a default result with the reason in its error.
 */
#include "platform/http/http_client.h"

#include <cstdio>
#include <mutex>

#include "platform/http/internal/http_backend.h"
#include "platform/own_module.h"

namespace plat {

namespace {

// The module's entry, loaded at the first exchange; null (with the reason) when it cannot be used.
internal::HttpBackendEntryFn Backend(std::string* error) {
  static std::once_flag once;
  static internal::HttpBackendEntryFn entry = nullptr;
  // Not freed, so it stays valid for exchanges that run during program exit.
  static std::string* why = new std::string;
  std::call_once(once, [] {
    entry = reinterpret_cast<internal::HttpBackendEntryFn>(
        OwnModuleEntry(kHttpModuleFileName, internal::kHttpBackendEntry, why));
    if (entry == nullptr) std::fprintf(stderr, "lumowin: the HTTP module was not loaded: %s\n", why->c_str());
  });
  *error = *why;
  return entry;
}

}  // namespace

HttpResult HttpSend(const HttpRequest& request, const HttpLimits& limits, const HttpBodySink& sink) {
  HttpResult result;
  std::string error;
  internal::HttpBackendEntryFn entry = Backend(&error);
  if (entry == nullptr || !entry(internal::kHttpBackendVersion, &request, &limits, &sink, &result)) {
    result = HttpResult{};
    result.error = entry == nullptr ? error : std::string(kHttpModuleFileName) + " is of another build";
  }
  return result;
}

}  // namespace plat
