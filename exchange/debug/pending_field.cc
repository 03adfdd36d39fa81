/*
 * Writes a pending field into a record by its type.
 */
#include "exchange/debug/pending_field.h"

#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

void PendingField::AddTo(records::QornLibClient* record) const {
  // Tested before the cast to unsigned, where an id of -1 would become 4294967295.
  if (record == nullptr || id < 1) return;
  if (type == 'E') {
    record->AddLong(static_cast<u32>(id), number);
  } else if (type == 's' && text != nullptr && length >= 0) {
    record->AddString(static_cast<u32>(id), reinterpret_cast<const u8*>(text), length);
  }
}

}  // namespace lw::exchange
