#include "records/client/qorn_lib_column_def.h"

#include <cstring>

namespace lw::records {

QornLibColumnDef::~QornLibColumnDef() = default;

void QornLibColumnDef::SetName(const char* text, i32 length) {
  if (!text) {
    name_[0] = 0;
    return;
  }
  size_t n = length < 0 ? strnlen(text, kNameSize - 1) : static_cast<size_t>(length);
  if (n > kNameSize - 1) n = kNameSize - 1;
  std::memcpy(name_, text, n);
  name_[n] = 0;
}

}  // namespace lw::records
