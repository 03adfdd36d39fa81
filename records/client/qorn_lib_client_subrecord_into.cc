// GetSubRecordInto: an embedded record held by value in a record holder.
#include "records/client/qorn_lib_client.h"
#include "records/client/record_holder.h"

namespace lw::records {

u32 QornLibClient::GetSubRecordInto(const char* tag, i32 index, QornLibClientRecord* out) {
  // The temporary client only borrows the bytes; the holder takes its own copy before it goes.
  QornLibClient temporary;
  if (!GetSubRecord(tag, index, &temporary, 0)) return 0;
  if (out) out->SetData(temporary.GetTxBuffer(), temporary.GetTxLength());
  return 1;
}

}  // namespace lw::records
