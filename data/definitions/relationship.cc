#include "data/definitions/relationship.h"

#include <cstring>

#include "records/client/definition_record.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

QornLibRelationship::~QornLibRelationship() = default;

void QornLibRelationship::SetField(i32 field, const u8* data, i32 length, u8 type) {
  switch (field) {
    case 2:
      if (data && length == kField2Size) std::memcpy(field2_, data, kField2Size);
      break;
    case 3: records::SetTextBytes(&text3_, data, length); break;
    case 4: number4_ = records::QornLibClient::FieldToLong(data, length, type); break;
    case 5: records::SetTextBytes(&text5_, data, length); break;
    default: break;
  }
}

void QornLibRelationship::ReadDMER(const u8* record, i32 length) {
  records::FieldIterator it(records::DefinitionRecordFields(record, length));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id <= INT32_MAX) SetField(static_cast<i32>(f.id), f.data, f.length, f.type);
  }
}

}  // namespace lw::data
