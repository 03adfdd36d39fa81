/*
 * Copies a pipe name into the address's fixed buffer, cut to fit and zero-terminated.
 */
#include "records/client/qorn_lib_request_address.h"

#include <cstring>

namespace lw::records {

void QornLibRequestAddress::SetPipeName(const char* name) {
  size_t n = name ? strnlen(name, kPipeNameSize - 1) : 0;
  if (n) std::memcpy(pipeName, name, n);
  pipeName[n] = 0;
}

}  // namespace lw::records
