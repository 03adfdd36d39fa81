// The fields of one definition record ("DMEF", "DMEE", "DMER", "TVCH", "DMEG") as the definition readers
// walk them: from behind the 8-byte header to the record's own length word, never beyond the bytes the
// caller has. The records come from the data server and from files, so neither bound is trusted alone.
#pragma once

#include "foundation/encoding/little_endian.h"
#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/codec/field_iterator.h"
#include "records/codec/foundation_names.h"

namespace lw::records {

// Empty for fewer than 8 bytes or a length word below 8.
inline ByteRange DefinitionRecordFields(const u8* record, i32 length) { return DeclaredRecordFields(record, length); }

inline bool DefinitionTagIs(const u8* record, i32 length, const char tag[4]) {
  return record && length >= 4 && record[0] == static_cast<u8>(tag[0]) && record[1] == static_cast<u8>(tag[1]) &&
         record[2] == static_cast<u8>(tag[2]) && record[3] == static_cast<u8>(tag[3]);
}

}  // namespace lw::records
