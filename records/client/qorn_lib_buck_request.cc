/*
 * Writes a parameter into the embedded request as adjacent name and value fields.
 */
#include "records/client/qorn_lib_buck_request.h"

#include <cstring>

namespace lw::records {

void QornLibBuckRequest::AddParameter(const char* name, const char* value) {
  // Scanning stops at 133 characters, enough to drop an overlong name, value included, instead of
  // cutting it.
  size_t n = name ? strnlen(name, kMaxParameterName + 1) : 0;
  if (n < 1 || n > kMaxParameterName) return;
  request.AddCString(70, name);
  request.AddCString(71, value ? value : "");
}

}  // namespace lw::records
